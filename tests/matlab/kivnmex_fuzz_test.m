function kivnmex_fuzz_test()
  % The plug-in of the transform with nonequispaced frequencies under random
  % commands made from valid ones: small plans of every init form and window
  % table, in one to four dimensions.
  rand('seed', 19);
  sessions = {
    session({'init_1d', 6, 5, 8}, 8, 6, 5);
    session({'init_2d', 4, 6, 6, 4}, [6 4], 4, 6);
    session({'init_3d', 2, 3, 4, 2, 4}, [4 2 4], 2, 3);
    session({'init', 4, 2, 2, 2, 2, 4, 2}, [2 2 4 2], 2, 2);
    session({'init_guru', {2, 5, 4, 6, 4, 9, 8, 3, 32 + 1}}, [6 4], 5, 4);
    session({'init_guru', {1, 7, 6, 10, 16, 4, 4}}, 10, 7, 6);
    session({'init_guru', {2, 3, 5, 4, 6, 8, 10, 2, 0}}, [4 6], 3, 5);
  };
  fuzz_plugin('kivnmex', sessions, 3000, 20240615, @health);
end

function steps = session(init, N, N_total, M_total)
  d = numel(N);
  x = rand(d, M_total) - 0.5;
  v = rand(d, N_total) - 0.5;
  f_hat = rand(N_total, 1) - 0.5 + 1i * (rand(N_total, 1) - 0.5);
  f = rand(M_total, 1) - 0.5;
  steps = {@(h) init, @(h) {'set_x', h, x}, @(h) {'set_v', h, v}, @(h) {'set_f_hat', h, f_hat}, ...
           @(h) {'precompute_psi', h}, @(h) {'trafo', h}, @(h) {'get_f', h}, @(h) {'trafo_direct', h}, ...
           @(h) {'set_f', h, f}, @(h) {'adjoint', h}, @(h) {'adjoint_direct', h}, @(h) {'get_f_hat', h}, ...
           @(h) {'get_x', h}, @(h) {'display', h}, @(h) {'set_num_threads', 2}, @(h) {'get_num_threads'}, ...
           @(h) {'has_threads_enabled'}, @(h) {'finalize', h}};
end

function health(plugin)
  % A fresh plan after the storm against the sums formed here.
  N = [8 6];
  x = [linspace(-0.5, 0.45, 12); cos(1:12) / 2.5];
  v = [sin(1:10) / 2.5; linspace(0.49, -0.5, 10)];
  f_hat = (1:10)' / 10 - 0.5i;
  h = feval(plugin, 'init_2d', 10, 12, N(1), N(2));
  feval(plugin, 'set_x', h, x);
  feval(plugin, 'set_v', h, v);
  feval(plugin, 'set_f_hat', h, f_hat);
  feval(plugin, 'precompute_psi', h);
  feval(plugin, 'trafo', h);
  expected = exp(-2i * pi * (x' * diag(N) * v)) * f_hat;
  % m = 8 at oversampling 1.5: window error about 3e-13.
  assert(norm(feval(plugin, 'get_f', h) - expected) < 1e-11 * norm(expected), 'health: trafo');
  feval(plugin, 'finalize', h);
end
