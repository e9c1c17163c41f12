function cosine_sine_fuzz(name)
  % The cosine ('kivcmex') or sine ('kivsmex') plug-in under the random
  % command test of fuzz_plugin: sessions of every init form and window
  % strategy, with small plans.
  rand('seed', 17);
  cosine = strcmp(name, 'kivcmex');
  count = @(N) prod(N - ! cosine);   % coefficients: N per dimension, or N-1 for the sine
  sessions = {
    session({'init_1d', 9, 9}, 9, rand(1, 9) / 2, count);
    session({'init_2d', 8, 5, 7}, [8 5], rand(2, 7) / 2, count);
    session({'init_3d', 4, 3, 5, 5}, [4 3 5], rand(3, 5) / 2, count);
    session({'init_guru', {2, 6, 5, 6, 16, 16, 4, 32, 65}}, [6 5], rand(2, 6) / 2, count);
    session({'init_guru', {2, 6, 5, 6, 16, 16, 4, 4 + 512, 65}}, [6 5], rand(2, 6) / 2, count);
    session({'init_guru', {1, 7, 8, 20, 3, 8 + 2048, 64}}, 7, rand(1, 8) / 2, count);
    session({'init_guru', {4, 3, 3, 3, 3, 4, 8, 8, 8, 8, 2, 2, 65}}, [3 3 3 3], rand(4, 4) / 2, count);
  };
  fuzz_plugin(name, sessions, 3000, 20240613, @(plugin) health(plugin, cosine));
end

function steps = session(init, N, x, count)
  M = columns(x);
  g = rand(count(N), 1) - 0.5;
  f = rand(M, 1) - 0.5;
  steps = {@(h) init, @(h) {'set_x', h, x}, @(h) {'set_f_hat', h, g}, @(h) {'trafo', h}, ...
           @(h) {'get_f', h}, @(h) {'set_f', h, f}, @(h) {'adjoint', h}, @(h) {'get_f_hat', h}, ...
           @(h) {'trafo_direct', h}, @(h) {'adjoint_direct', h}, @(h) {'get_x', h}, @(h) {'display', h}, ...
           @(h) {'precompute_psi', h}, @(h) {'set_num_threads', 2}, @(h) {'get_num_threads'}, ...
           @(h) {'has_threads_enabled'}, @(h) {'finalize', h}};
end

function health(plugin, cosine)
  % A fresh plan after the storm: the coefficient of index (k1, k2) alone
  % gives the product of two basis functions at every node.
  N = [10 7]; k = [3 4];
  x = [(0:9) / 18; linspace(0.5, 0, 10)];
  h = feval(plugin, 'init_2d', N(1), N(2), columns(x));
  feval(plugin, 'set_x', h, x);
  if cosine
    counts = N; basis = @(j, t) cos(2 * pi * j * t);
  else
    counts = N - 1; basis = @(j, t) sin(2 * pi * (j + 1) * t);
  end
  g = zeros(prod(counts), 1);
  g(k(1) * counts(2) + k(2) + 1) = 1;   % row-major, last index fastest
  feval(plugin, 'set_f_hat', h, g);
  feval(plugin, 'trafo', h);
  expected = (basis(k(1), x(1, :)) .* basis(k(2), x(2, :))).';
  % m = 8 on the default grids: window error below 1e-12.
  assert(norm(feval(plugin, 'get_f', h) - expected, inf) < 1e-12, 'health: trafo');
  feval(plugin, 'set_f', h, expected);
  feval(plugin, 'adjoint', h);
  adjoint = feval(plugin, 'get_f_hat', h);
  feval(plugin, 'adjoint_direct', h);
  assert(norm(adjoint - feval(plugin, 'get_f_hat', h), inf) < 1e-12 * norm(adjoint, inf), 'health: adjoint');
  feval(plugin, 'finalize', h);
end
