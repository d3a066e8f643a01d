# The soak's timeline, from `ultrasound-soak --timeline`: the group's readings per status
# over the run, stacked, and each sensor's absences (line lost, reconnecting in the
# background) from the loss to the return. Variables: bins (t, then readings a second of
# good, out_of_range, no_reply, bad_reply, line_lost), away (sensor, lost, back, returned),
# width (of a bin, s), seconds (the run), out, subtitle.
set terminal svg size 900,680 dynamic font "DejaVu Sans,13" background rgb "white"
set output out
set multiplot title "The soak's timeline: 4 sensors, random line faults, unplugs\n{/*0.8 ".subtitle."}"
set lmargin at screen 0.1; set rmargin at screen 0.76
set xrange [0:seconds]
set grid xtics ytics lc rgb "#dddddd"

set size 1, 0.62; set origin 0, 0.33
set ylabel "readings a second (all sensors)"
set format x ""
set yrange [0:*]
set style fill solid 0.9 noborder
set key outside right top vertical Left reverse width -3
# Each layer one outline (each bin comes at its start and at its end): a small file.
plot bins using 1:($2 + $3 + $4 + $5 + $6) with filledcurves y1=0 lc rgb "#7a2a9c" title "line lost", \
     "" using 1:($2 + $3 + $4 + $5) with filledcurves y1=0 lc rgb "#c0262d" title "bad reply", \
     "" using 1:($2 + $3 + $4) with filledcurves y1=0 lc rgb "#f0a030" title "no reply", \
     "" using 1:($2 + $3) with filledcurves y1=0 lc rgb "#999999" title "out of range", \
     "" using 1:2 with filledcurves y1=0 lc rgb "#2e8b57" title "good"

set size 1, 0.33; set origin 0, 0
set format x "%g"
set xlabel "time from the start of the run (s)"
set ylabel "sensor"
set yrange [-0.6:3.6]
set ytics 0, 1, 3
set grid noytics
set key outside right top vertical Left reverse width -3
plot away using 2:1:($3 - $2):(0) with vectors nohead lw 6 lc rgb "#7a2a9c" title "away, reconnecting", \
     "" using 2:1 with points pt 11 ps 1.1 lc rgb "#c0262d" title "line lost (unplug)", \
     "" using ($4 != 0 ? $3 : NaN):1 with points pt 7 ps 0.9 lc rgb "#2e8b57" title "back"
unset multiplot
