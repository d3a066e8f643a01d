# What a sensor sees: the distances `ultrasound measure` reported of the simulator's moving
# object, against the scene. Variables: dir (readings.dat, truth.dat), out, subtitle.
set terminal svg size 900,640 dynamic font "DejaVu Sans,13" background rgb "white"
set output out
set title "What a sensor sees: readings of an object sweeping 0.3 to 3 m and back\n{/*0.8 ".subtitle."}"
set xlabel "time (s)"
set ylabel "distance (m)"
set xrange [0:12]
set yrange [-0.25:3.85]
set ytics 0,0.5,3.5
set grid ytics lc rgb "#dddddd"
set key outside below center horizontal maxrows 5 width 2 spacing 1.2
# How far each preset hears: the chip listens 4.096 ms after a preset-1 burst and
# 12.288 ms after a preset-2 one (position 0's settings byte 14, 0x02).
reach1 = 343 * 0.004096 / 2
reach2 = 343 * 0.012288 / 2
top = 3.7                 # where the readings with no echo are drawn
bottom = -0.1             # where the readings with no distance at all are drawn
set arrow from graph 0, first top - 0.12 to graph 1, first top - 0.12 nohead lc rgb "#cccccc"
set arrow from graph 0, first bottom + 0.12 to graph 1, first bottom + 0.12 nohead lc rgb "#cccccc"
c1 = "#1f66b3"; c2 = "#e07b00"; bad = "#c0262d"
is(s) = strcol(4) eq s
p(n) = column(3) == n
plot reach1 with lines dt 3 lc rgb c1 title sprintf("preset 1 hears out to %.3f m (4.096 ms)", reach1), \
     reach2 with lines dt 3 lc rgb c2 title sprintf("preset 2 hears out to %.3f m (12.288 ms)", reach2), \
     dir."/truth.dat" using 1:2 with lines lw 2 lc rgb c1 title "scene, preset 1", \
     "" using 1:3 with lines lw 2 dt 2 lc rgb c2 title "scene, preset 2 (0.4 m farther)", \
     dir."/readings.dat" using 1:((is("ok") && p(1)) ? $2 : NaN) with points pt 7 ps 0.6 lc rgb c1 title "ok, preset 1", \
     "" using 1:((is("ok") && p(2)) ? $2 : NaN) with points pt 9 ps 0.8 lc rgb c2 title "ok, preset 2 (fallback)", \
     "" using 1:(is("no_echo") ? top : NaN) with points pt 6 ps 0.8 lc rgb "#555555" title "no echo: nothing within reach (drawn at the top)", \
     "" using 1:(is("no_reply") ? bottom : NaN) with points pt 2 ps 0.8 lc rgb bad title "no reply (drawn at the bottom)", \
     "" using 1:(is("bad_reply") ? bottom : NaN) with points pt 4 ps 0.8 lc rgb "#7a2a9c" title "bad reply (drawn at the bottom)"
