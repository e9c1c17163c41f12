function kivkmex_demo()
  % The fast summation from Octave: f_j = sum_k alpha_k K(|y_j - x_k|) with
  % K(r) = 1/r for 20000 sources and 20000 targets in the plane, fast against
  % exact, for growing kernel grids n and Taylor degrees p (the near field
  % within eps_I = p/n, the boundary zone eps_B = p/n, the window cut-off
  % m = p).  The exact sums cost N operations per target: a second plan
  % computes them at every 20th target, and their time is scaled to all.
  rand('seed', 1);
  N = 20000; M = 20000; d = 2; step = 20; rows = [256 4; 512 6; 1024 8];
  % Nodes inside the ball of radius 1/4 - eps_B/2 for every row, where the
  % summation is exact up to its approximation error.
  eps_B = max(rows(:, 2) ./ rows(:, 1));
  radius = 0.25 - eps_B / 2;
  x = in_ball(N, d) * radius;
  y = in_ball(M, d) * radius;
  alpha = rand(N, 1) - 0.5 + 1i * (rand(N, 1) - 0.5);

  part = kivkmex('init', d, 'one_over_modulus', 0, 0, 32, 4, eps_B, eps_B);
  kivkmex('set_x', part, x, 64, 4);
  kivkmex('set_alpha', part, alpha);
  kivkmex('set_y', part, y(1:step:end, :), 64, 4);
  exact_time = demo_median_seconds(@() kivkmex('trafo_direct', part), 3) * step;
  exact = kivkmex('get_f', part);
  kivkmex('finalize', part);

  threads = kivkmex('get_num_threads');
  printf('kivkmex: 1/r summed from %d sources to %d targets in the plane, %d thread%s\n', N, M, threads, ...
         repmat('s', 1, threads != 1));
  printf('  exact sums %.3g s (timed at every %dth target and scaled to all)\n', exact_time, step);
  printf('  %5s %4s %12s %14s  %s\n', 'n', 'p', 'fast (ms)', 'times faster', ...
         sprintf('largest error / sum |alpha_k| at the %d targets of the exact sums', size(y(1:step:end, :), 1)));
  for row = rows.'
    n = row(1); p = row(2);
    plan = kivkmex('init', d, 'one_over_modulus', 0, 0, n, p, p / n, p / n);
    kivkmex('set_x', plan, x, 2 * n, p);
    kivkmex('set_alpha', plan, alpha);
    kivkmex('set_y', plan, y, 2 * n, p);
    fast_time = demo_median_seconds(@() kivkmex('trafo', plan), 3);
    fast = kivkmex('get_f', plan)(1:step:end);
    printf('  %5d %4d %12.1f %14.0f  %.1e\n', n, p, 1000 * fast_time, exact_time / fast_time, ...
           norm(fast - exact, inf) / norm(alpha, 1));
    kivkmex('finalize', plan);
  end
end

function z = in_ball(count, d)
  z = zeros(0, d);
  while rows(z) < count
    candidates = 2 * rand(count, d) - 1;
    z = [z; candidates(sum(candidates .^ 2, 2) < 1, :)];
  end
  z = z(1:count, :);
end
