# Bring-up times per case, from `ultrasound-bench bringup`: the median of each row as a bar,
# its fastest and slowest as a whisker. Variables: data (name, median, min, max, burn;
# tab-separated), out, subtitle.
set terminal svg size 900,560 dynamic font "DejaVu Sans,13" background rgb "white"
set output out
set datafile separator "\t"
set title "Bring-up time per case: median, fastest to slowest\n{/*0.8 ".subtitle."}"
set xlabel "time to bring the sensor(s) up (ms, log scale)"
set logscale x
set xrange [5:6000]
set xtics ("5" 5, "10" 10, "20" 20, "50" 50, "100" 100, "200" 200, "500" 500, "1 000" 1000, "2 000" 2000, "5 000" 5000)
set grid xtics lc rgb "#dddddd"
set yrange [:] reverse
set offsets 0, 0, 0.6, 0.6
set ytics nomirror scale 0
set key at screen 0.55, screen 0.035 center bottom horizontal width 1
set bmargin 6
set style fill solid 0.85 noborder
burnt(s) = strcol(5) eq "yes"
plot data using (sqrt(5 * $2)):0:(5):2:($0 - 0.32):($0 + 0.32):ytic(1) \
          with boxxyerror lc rgb "#1f66b3" title "median, nothing burned", \
     "" using (burnt(5) ? sqrt(5 * $2) : NaN):0:(5):2:($0 - 0.32):($0 + 0.32) \
          with boxxyerror lc rgb "#e07b00" title "median, EEPROM burned", \
     "" using 2:0:3:4 with xerrorbars pt 0 lw 1.5 lc rgb "#333333" title "fastest to slowest (whisker)", \
     "" using ($4 * 1.1):0:(sprintf("%.1f ms", $2)) with labels left font ",11" notitle
