function kivkmex_demo()
  % The fast summation from Octave: f_j = sum_k alpha_k K(|y_j - x_k|) with
  % K(r) = 1/r for 20000 sources and 20000 targets in the plane, fast against
  % exact, for growing expansion degrees n.
  rand('seed', 1);
  N = 20000; M = 20000; d = 2; eps_B = 1/16; eps_I = 1/16;
  % Nodes inside the ball of radius 1/4 - eps_B/2, where the summation is exact
  % up to its approximation error.
  radius = 0.25 - eps_B / 2;
  x = in_ball(N, d) * radius;
  y = in_ball(M, d) * radius;
  alpha = rand(N, 1) - 0.5 + 1i * (rand(N, 1) - 0.5);

  printf('kivkmex: 1/r summed over %d sources at %d targets in %d dimensions\n', N, M, d);
  printf('%6s %4s %12s %12s %10s\n', 'n', 'p', 'fast (s)', 'exact (s)', 'rel. error');
  for n = [32 64 128]
    plan = kivkmex('init', d, 'one_over_modulus', 0, 0, n, 4, eps_I, eps_B);
    kivkmex('set_x', plan, x, 2 * n, 4);
    kivkmex('set_alpha', plan, alpha);
    kivkmex('set_y', plan, y, 2 * n, 4);
    tic; kivkmex('trafo', plan); fast_time = toc;
    fast = kivkmex('get_f', plan);
    tic; kivkmex('trafo_direct', plan); exact_time = toc;
    exact = kivkmex('get_f', plan);
    printf('%6d %4d %12.4f %12.4f %10.2e\n', n, 4, fast_time, exact_time, ...
           norm(fast - exact, inf) / norm(exact, inf));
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
