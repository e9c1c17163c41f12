function kivnmex_demo()
  % The transform with nonequispaced frequencies from Octave:
  % f_j = sum_k f_hat_k exp(-2 pi i x_j . diag(N) v_k) for 10000 frequency
  % nodes and 10000 space nodes in the plane, bandwidths 64 x 64, fast against
  % exact, for growing cut-offs m.  The exact sums cost N_total operations per
  % node: a second plan computes them at every 20th node, and their time is
  % scaled to all nodes.  kivnmex has no adjoint.
  rand('seed', 1);
  N = [64 64]; N_total = 10000; M_total = 10000; d = 2; step = 20;
  x = rand(d, M_total) - 0.5;
  v = rand(d, N_total) - 0.5;
  f_hat = rand(N_total, 1) - 0.5 + 1i * (rand(N_total, 1) - 0.5);
  % Cells of init_guru: d, N_total, M_total, N, N_oversampled (1.5 N), m and
  % the flags PRE_PHI_HUT_INV and PRE_PSI_PER_DIM.
  flags = 1 + 16;

  part = kivnmex('init_guru', {d, N_total, M_total / step, N(1), N(2), 1.5 * N(1), 1.5 * N(2), 8, flags});
  kivnmex('set_x', part, x(:, 1:step:end));
  kivnmex('set_v', part, v);
  kivnmex('set_f_hat', part, f_hat);
  exact_time = demo_median_seconds(@() kivnmex('trafo_direct', part), 3) * step;
  exact = kivnmex('get_f', part);
  kivnmex('finalize', part);

  threads = kivnmex('get_num_threads');
  printf('kivnmex: %d frequency nodes, %d space nodes, N = %d x %d, oversampling 1.5, %d thread%s\n', ...
         N_total, M_total, N(1), N(2), threads, repmat('s', 1, threads != 1));
  printf('  exact sums %.3g s (timed at every %dth node and scaled to all)\n', exact_time, step);
  printf('  %4s %18s %12s %14s  %s\n', 'm', 'precompute (ms)', 'fast (ms)', 'times faster', ...
         sprintf('relative error at the %d nodes of the exact sums', columns(x(:, 1:step:end))));
  for m = [4 6 8]
    plan = kivnmex('init_guru', {d, N_total, M_total, N(1), N(2), 1.5 * N(1), 1.5 * N(2), m, flags});
    kivnmex('set_x', plan, x);
    kivnmex('set_v', plan, v);
    kivnmex('set_f_hat', plan, f_hat);
    precompute_time = demo_median_seconds(@() kivnmex('precompute_psi', plan), 3);
    fast_time = demo_median_seconds(@() kivnmex('trafo', plan), 3);
    fast = kivnmex('get_f', plan)(1:step:end);
    printf('  %4d %18.1f %12.1f %14.0f  %.1e\n', m, 1000 * precompute_time, 1000 * fast_time, ...
           exact_time / fast_time, norm(fast - exact) / norm(exact));
    kivnmex('finalize', plan);
  end
end
