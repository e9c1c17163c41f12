function cosine_sine_fuzz(name)
  % The cosine ('kivcmex') or sine ('kivsmex') plug-in under the random
  % command test of fuzz_plugin: sessions of every init form and window
  % strategy, with small plans, and the plans at the edge of what init_guru
  % accepts, which must also compute as promised.
  rand('seed', 17);
  cosine = strcmp(name, 'kivcmex');
  count = @(N) prod(N - ! cosine);   % coefficients: N per dimension, or N-1 for the sine
  edges = edge_plans(cosine);
  prepare = @(h, cells) fill_nodes(name, h, cells, count);
  % The trafo of coefficients no larger than 2^-64 and the adjoint of
  % samples as large as 2^64.
  check_edge_plans(name, edges, prepare, {'set_f_hat', 2^-64, 'trafo', 'get_f'; 'set_f', 2^64, 'adjoint', 'get_f_hat'});
  beyond_memory = memory_plans();
  check_memory_refusals(name, beyond_memory, {'init_1d', 9, 9});
  sessions = {
    session({'init_1d', 9, 9}, 9, rand(1, 9) / 2, count);
    session({'init_2d', 8, 5, 7}, [8 5], rand(2, 7) / 2, count);
    session({'init_3d', 4, 3, 5, 5}, [4 3 5], rand(3, 5) / 2, count);
    session({'init_guru', {2, 6, 5, 6, 16, 16, 4, 32, 65}}, [6 5], rand(2, 6) / 2, count);
    session({'init_guru', {2, 6, 5, 6, 16, 16, 4, 4 + 512, 65}}, [6 5], rand(2, 6) / 2, count);
    session({'init_guru', {1, 7, 8, 20, 3, 8 + 2048, 64}}, 7, rand(1, 8) / 2, count);
    session({'init_guru', {4, 3, 3, 3, 3, 4, 8, 8, 8, 8, 2, 2, 65}}, [3 3 3 3], rand(4, 4) / 2, count);
  };
  % The three- and four-dimensional edge plans join the random commands.  A
  % four-dimensional transform at its edge takes about a second, so that
  % session leaves the transforms to check_edge_plans.
  for k = 1:rows(edges)
    cells = edges{k, 1};
    d = cells{1};
    if d >= 3
      sessions{end + 1} = edge_session(cells, [cells{2:d + 1}], rand(d, cells{d + 2}) / 2, count, d < 4);
    end
  end
  % So do the plans beyond memory, with steps that stay cheap should a
  % mutation shrink them to a plan that fits.
  for k = 1:numel(beyond_memory)
    cells = beyond_memory{k}{2};
    d = cells{1};
    sessions{end + 1} = edge_session(cells, [4 4 4 4](1:d), rand(d, 8) / 2, count, false);
  end
  fuzz_plugin(name, sessions, 3000, 20240613, @(plugin) health(plugin, cosine));
end

function plans = memory_plans()
  % init_guru commands that pass every size check but need a terabyte and
  % more: a tensor table of 58^4 products for each of 8000 nodes (1.4 TB),
  % and 2m+2 = 62 window values per dimension for each of 2^31-1 nodes (the
  % node count saturated from Inf and 2^53+2; 2.1 TB).
  plans = {
    {'init_guru', {4, 4, 4, 4, 4, 8000, 8, 8, 8, 8, 28, 32, 64}};
    {'init_guru', {2, 4, 4, Inf, 16, 16, 30, 16, 65}};
    {'init_guru', {2, 4, 4, 2^53 + 2, 16, 16, 30, 16, 65}};
  };
end

function edges = edge_plans(cosine)
  % Plans at the edge of what init_guru accepts, one row each: the cells of
  % the largest plan taken, the cells of the smallest plan refused, its
  % message, and the relative error bound of the plan taken against the
  % direct sums.  Further edges (the largest plans that memory allows, say)
  % join this table in the same form.
  %
  % Cut-off edges, d = 1 .. 4.  Over d dimensions the window's values and
  % its coefficients multiply: the adjoint's sums reach 2^d M prod I0(m b_t)
  % times the samples, and the trafo divides the coefficients by up to 2^d
  % prod I0(m b_t).  The plug-ins take a cut-off while that factor stays
  % below 2^958, so that both stay within the normal doubles for data of
  % magnitude between 2^-64 and 2^64.  Few low frequencies on grids
  % oversampled three times and more keep the rounding errors that the
  % deconvolution amplifies near 1e-15, and m >= 30 the window's own error
  % far below it (measured up to 6e-14); the interpolation table of
  % PRE_LIN_PSI adds about 1e-7 (measured 2.4e-8).
  message = 'Input argument m is too large for N and n.';
  edge = @(d, N, M, n, m_cosine, m_sine, flags) ...
      cutoff_edge(d, N, M, n, ifelse(cosine, m_cosine, m_sine), flags);
  edges = {
    edge(1, {3}, 10, {16}, 117, 116, 4){:}, message, 1e-6;
    edge(2, {3, 2}, 9, {12, 10}, 60, 59, 32){:}, message, 1e-12;
    edge(3, {2, 3, 2}, 6, {8, 8, 8}, 42, 40, 16){:}, message, 1e-12;
    edge(4, {2, 2, 2, 2}, 2, {8, 8, 8, 8}, 31, 30, 0){:}, message, 1e-12;
  };
end

function pair = cutoff_edge(d, N, M, n, m, flags)
  % The init_guru cells with cut-off m and with m + 1.
  cells = @(m) [{d}, N, {M}, n, {m, flags, 65}];
  pair = {cells(m), cells(m + 1)};
end

function value = ifelse(condition, yes, no)
  if condition
    value = yes;
  else
    value = no;
  end
end

function data = fill_nodes(name, h, cells, count)
  % Random nodes for the plan made of `cells`, and coefficients and samples
  % of magnitude 1.
  d = cells{1};
  N = [cells{2:d + 1}];
  M = cells{d + 2};
  feval(name, 'set_x', h, rand(d, M) / 2);
  g = rand(count(N), 1) - 0.5;
  f = rand(M, 1) - 0.5;
  data = struct('set_f_hat', g / norm(g, inf), 'set_f', f / norm(f, inf));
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

function steps = edge_session(cells, N, x, count, transforms)
  M = columns(x);
  g = rand(count(N), 1) - 0.5;
  f = rand(M, 1) - 0.5;
  steps = {@(h) {'init_guru', cells}, @(h) {'set_x', h, x}, @(h) {'set_f_hat', h, g}, @(h) {'get_f', h}, ...
           @(h) {'set_f', h, f}, @(h) {'get_f_hat', h}, @(h) {'display', h}};
  if transforms
    steps = [steps, {@(h) {'trafo', h}, @(h) {'adjoint', h}}];
  end
  steps{end + 1} = @(h) {'finalize', h};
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
