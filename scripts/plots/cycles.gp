# Cycle time against the number of sensors, from `ultrasound-bench cycles`: the library's
# getDistance against the bare loop (the same steps with raw system calls) and the floor.
# Variables: data (n, median, worst, floor, bare; block 0 all valid, block 1 half falling
# back), out, subtitle.
set terminal svg size 900,680 dynamic font "DejaVu Sans,13" background rgb "white"
set output out
c1 = "#1f66b3"; c2 = "#e07b00"
set multiplot title "Group cycle time against the number of sensors\n{/*0.8 ".subtitle."}"
set lmargin 10; set rmargin 3
stats data using 1 nooutput
set xrange [0.5:STATS_max + 0.5]
set xtics (1, 2, 4, 8, 12, 16)
set grid xtics ytics lc rgb "#dddddd"

set size 1, 0.58; set origin 0, 0.36
set ylabel "cycle time (ms)"
stats data index 1 using 2 nooutput  # room above the lines for the key
top = STATS_max
stats data index 0 using 4 nooutput
set yrange [STATS_min - 1 : top + 0.65 * (top - STATS_min)]
set format x ""
set key inside left top Left reverse spacing 1.1
plot data index 0 using 1:2:2:3 with yerrorbars pt 0 lw 1.5 lc rgb c1 title "library: median to worst", \
     "" index 0 using 1:2 with linespoints pt 7 ps 1.2 lw 2 lc rgb c1 title "library, all valid: median", \
     "" index 0 using 1:5 with lines lw 1.5 dt 2 lc rgb c1 title "bare loop, all valid", \
     "" index 0 using 1:4 with lines lw 1.5 dt 3 lc rgb "#333333" title "floor, all valid", \
     "" index 1 using 1:2:2:3 with yerrorbars pt 0 lw 1.5 lc rgb c2 notitle, \
     "" index 1 using 1:2 with linespoints pt 9 ps 1.2 lw 2 lc rgb c2 title "library, half fall back to preset 2", \
     "" index 1 using 1:5 with lines lw 1.5 dt 2 lc rgb c2 title "bare loop, half fall back", \
     "" index 1 using 1:4 with lines lw 1.5 dt 3 lc rgb "#777777" title "floor, half fall back"

set size 1, 0.36; set origin 0, 0
set format x "%g"
set xlabel "sensors in the group"
set ylabel "median / floor"
set autoscale y
stats data using ($2 / $4) nooutput
set yrange [STATS_min - 0.005 : STATS_max + 1.1 * (STATS_max - STATS_min) + 0.005]
set format y "%.3f"
set key inside left top Left reverse spacing 1.1
plot data index 0 using 1:($2 / $4) with linespoints pt 7 lw 2 lc rgb c1 title "library, all valid", \
     "" index 0 using 1:($5 / $4) with linespoints pt 6 lw 1.5 dt 2 lc rgb c1 title "bare loop, all valid", \
     "" index 1 using 1:($2 / $4) with linespoints pt 9 lw 2 lc rgb c2 title "library, half fall back", \
     "" index 1 using 1:($5 / $4) with linespoints pt 8 lw 1.5 dt 2 lc rgb c2 title "bare loop, half fall back"
unset multiplot
