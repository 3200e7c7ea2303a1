# Requests per second against connections for each server, from the medians bench/run writes:
#   gnuplot -e "data='bench/results/throughput.dat'; out='bench/results/throughput.svg'" bench/plot.gp
# The data file's first line names the columns: connections, then each server of the run (the
# reference responders only where they were there), in requests per second.
set terminal svg size 720,440 dynamic font 'sans,12' background '#ffffff'
set output out
set title 'GET /todos over keep-alive loopback connections'
set xlabel 'connections'
set ylabel 'thousand requests per second'
set logscale x 2
set xtics (64, 256, 1024)
set yrange [0:*]
set grid ytics
set key bottom right opaque
stats data using 1 nooutput
plot for [i=2:STATS_columns] data using 1:(column(i)/1000) with linespoints lw 2 pt 5 + 2 * i \
     dt 1 + (i > 3) title columnhead(i)
