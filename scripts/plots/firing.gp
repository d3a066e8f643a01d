# Firing schedules on a simulated ring with crosstalk, from `ultrasound-bench firing --data`:
# how often each member is updated with its own object's distance, and the ghosts each
# schedule leaves. Variables: data (ring, "schedule", ghosts per 1000, update median ms,
# slowest member's median ms, worst gap ms; -1: never updated), out, subtitle.
set terminal svg size 900,600 dynamic font "DejaVu Sans,13" background rgb "white"
set output out
set title "Firing schedules on a ring of sensors that hear each other\n{/*0.8 ".subtitle."}"
set ylabel "update period of a member (ms)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics lc rgb "#dddddd"
set key outside below center horizontal
top = 130
set yrange [0:top]
set xtics rotate by -30 left nomirror
never(x) = x < 0 ? top - 2 : x
set arrow 1 from graph 0, first 60 to graph 1, first 60 nohead dt 2 lc rgb "#c0262d"
set label 2 "60 ms" at graph 1, first 60 offset -4, 0.6 tc rgb "#c0262d" font ",11"
plot data using 4:xtic(sprintf("%d: %s", $1, strcol(2))) title "median update period" lc rgb "#1f66b3", \
     "" using (never($6)) title "longest gap" lc rgb "#e07b00", \
     "" using ($0 - 0.15):($6 < 0 ? top - 12 : never($6) + 4):($6 < 0 ? sprintf("never: %.0f ghosts/1000", $3) : sprintf("%.0f ghosts", $3)) with labels font ",10" notitle
