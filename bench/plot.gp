# The benchmark's figures from the data bench/run writes, each bar the median of the runs and its
# whisker their range, lowest to highest, so that differences within the spread stand out as such:
#   gnuplot -e "data='bench/results/throughput.dat'; out='bench/results/throughput.svg'" bench/plot.gp
# The data file has three blocks (requests per second one request at a time, and pipelined;
# server CPU per request), each with a row per load. Each block's first line names its columns:
# the load, then for each server of the run (the reference responders only where they were there)
# its median, lowest and highest.
set terminal svg size 960,760 dynamic font 'sans,12' background '#ffffff'
set encoding utf8
set output out
set datafile columnheaders
stats data index 0 using 2 nooutput
servers = (STATS_columns - 1) / 3

set style data histograms
set style histogram errorbars gap 1 lw 1.5
set style fill solid 0.8 border -1
set errorbars linecolor '#303030'
set yrange [0:*]
set grid ytics
set multiplot title 'GET /todos over keep-alive loopback connections: medians of the runs, whiskers their range'
# x is the load, a bar per server; y from the three columns of server i (0, 1, ...).
median(i) = column(2 + 3 * i)
lowest(i) = column(3 + 3 * i)
highest(i) = column(4 + 3 * i)

set origin 0, 0.47
set size 0.7, 0.43
set title 'One request at a time'
set xlabel 'connections'
set ylabel 'thousand requests per second'
unset key
plot for [i=0:servers-1] data index 0 \
     using (median(i)/1000):(lowest(i)/1000):(highest(i)/1000):xtic(1) lc i + 1

set origin 0.7, 0.47
set size 0.3, 0.43
set title '64 × 16 pipelined'
unset xlabel
plot for [i=0:servers-1] data index 1 \
     using (median(i)/1000):(lowest(i)/1000):(highest(i)/1000):xtic('') lc i + 1

set origin 0, 0
set size 1, 0.47
set title 'Server CPU per request (user and system, all its threads)'
set xlabel 'connections'
set ylabel 'µs'
# One key for all three, between the title and the figures: the servers are the same in each.
set key at screen 0.5, 0.93 center horizontal Left reverse samplen 2 width -2
plot for [i=0:servers-1] data index 2 \
     using (median(i)):(lowest(i)):(highest(i)):xtic(1) lc i + 1 title columnhead(2 + 3 * i)
unset multiplot
