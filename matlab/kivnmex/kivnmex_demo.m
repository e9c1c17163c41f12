function kivnmex_demo()
  % The transform with nonequispaced frequencies from Octave:
  % f_j = sum_k f_hat_k exp(-2 pi i x_j . diag(N) v_k) for 10000 frequency
  % nodes and 10000 space nodes in the plane, bandwidths 64 x 64, fast against
  % exact, for growing cut-offs m.
  rand('seed', 1);
  N = [64 64]; N_total = 10000; M_total = 10000; d = 2;
  x = rand(d, M_total) - 0.5;
  v = rand(d, N_total) - 0.5;
  f_hat = rand(N_total, 1) - 0.5 + 1i * (rand(N_total, 1) - 0.5);

  printf('kivnmex: %d frequency nodes, %d space nodes, N = %d x %d, oversampling 1.5\n', ...
         N_total, M_total, N(1), N(2));
  printf('%4s %14s %12s %12s %10s\n', 'm', 'precompute (s)', 'fast (s)', 'exact (s)', 'rel. error');
  for m = [4 6 8]
    plan = kivnmex('init_guru', {d, N_total, M_total, N(1), N(2), 1.5 * N(1), 1.5 * N(2), m, 17});
    kivnmex('set_x', plan, x);
    kivnmex('set_v', plan, v);
    kivnmex('set_f_hat', plan, f_hat);
    tic; kivnmex('precompute_psi', plan); precompute_time = toc;
    tic; kivnmex('trafo', plan); fast_time = toc;
    fast = kivnmex('get_f', plan);
    tic; kivnmex('trafo_direct', plan); exact_time = toc;
    exact = kivnmex('get_f', plan);
    printf('%4d %14.4f %12.4f %12.4f %10.2e\n', m, precompute_time, fast_time, exact_time, ...
           norm(fast - exact) / norm(exact));
    kivnmex('finalize', plan);
  end
end
