function seconds = demo_median_seconds(operation, calls)
  % Seconds of one call of operation(): the median of `calls` timed calls
  % after one untimed call.  The first call pays for cold caches and first
  % touches of memory that later calls do not, and on a shared machine a
  % single call may lose its core for a moment.
  operation();
  times = zeros(calls, 1);
  for i = 1:calls
    start = tic();
    operation();
    times(i) = toc(start);
  end
  seconds = median(times);
end
