# Requests per second against connections for each server, from the medians bench/run writes:
#   gnuplot -e "data='bench/results/throughput.dat'; out='bench/results/throughput.svg'" bench/plot.gp
# The data file's columns: connections, then api-server, nginx and floor in requests per second.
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
plot data using 1:($2/1000) with linespoints lw 2 pt 7 title 'api-server', \
     data using 1:($3/1000) with linespoints lw 2 pt 5 title 'nginx', \
     data using 1:($4/1000) with linespoints lw 2 pt 9 dt 2 title 'floor (reference responder)'
