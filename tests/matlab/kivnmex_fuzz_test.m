function kivnmex_fuzz_test()
  % The plug-in of the transform with nonequispaced frequencies under random
  % commands made from valid ones: small plans of every init form and window
  % table, in one to four dimensions, the plans at the edge of the cut-offs
  % init_guru accepts, and plans beyond memory.
  rand('seed', 19);
  edges = edge_plans();
  % The trafo of coefficients as small as 2^-64 and as large as 2^64.
  check_edge_plans('kivnmex', edges, @fill_nodes, {'set_f_hat', 2^-64, 'trafo', 'get_f'; ...
                                                    'set_f_hat', 2^64, 'trafo', 'get_f'});
  beyond_memory = memory_plans();
  check_memory_refusals('kivnmex', beyond_memory, {'init_1d', 6, 5, 8});
  sessions = {
    session({'init_1d', 6, 5, 8}, 8, 6, 5);
    session({'init_2d', 4, 6, 6, 4}, [6 4], 4, 6);
    session({'init_3d', 2, 3, 4, 2, 4}, [4 2 4], 2, 3);
    session({'init', 4, 2, 2, 2, 2, 4, 2}, [2 2 4 2], 2, 2);
    session({'init_guru', {2, 5, 4, 6, 4, 9, 8, 3, 32 + 1}}, [6 4], 5, 4);
    session({'init_guru', {1, 7, 6, 10, 16, 4, 4}}, 10, 7, 6);
    session({'init_guru', {2, 3, 5, 4, 6, 8, 10, 2, 0}}, [4 6], 3, 5);
  };
  % The edge plans and the plans beyond memory join the random commands;
  % these leave out the transforms, should a mutation shrink them to a plan
  % that fits.
  for k = 1:rows(edges)
    cells = edges{k, 1};
    d = cells{1};
    sessions{end + 1} = session({'init_guru', cells}, [cells{4:d + 3}], cells{2}, cells{3});
  end
  for k = 1:numel(beyond_memory)
    cells = beyond_memory{k}{2};
    d = cells{1};
    steps = session(beyond_memory{k}, [cells{4:d + 3}], 4, 3);
    sessions{end + 1} = steps([1:4, 13, 14, end]);   % init, set_x, set_v, set_f_hat, get_x, display, finalize
  end
  fuzz_plugin('kivnmex', sessions, 3000, 20240615, @health);
end

function edges = edge_plans()
  % Plans at the largest cut-off that init_guru accepts, in three and four
  % dimensions (rows as check_edge_plans reads them).  On grids oversampled
  % by little the deconvolution's growth G = sum over t of
  % m (b_t - sqrt(b_t^2 - (pi/sigma_t)^2)) reaches its limit first: the
  % plug-in takes a cut-off while 2^-46 e^G stays below 1/2.  The bound is
  % the header's: the window's error plus that rounding term (measured 1e-5
  % to 2e-4 at these edges, at both ends of the data range).
  message = 'kivn: Input argument m is too large for N and N_oversampled.';
  edges = {
    edge(3, [8 8 8], [10 10 10], 10, 16){:}, message;
    edge(3, [4 6 4], [6 8 6], 16, 32){:}, message;
    edge(4, [8 8 8 8], [10 10 10 10], 8, 0){:}, message;
  };
  for k = 1:rows(edges)
    cells = edges{k, 1};
    d = cells{1};
    N = [cells{4:d + 3}];
    sigma = [cells{d + 4:2 * d + 3}] ./ N;
    m = cells{2 * d + 4};
    b = pi * (2 - 1 ./ sigma);
    G = sum(m * (b - sqrt(b .^ 2 - (pi ./ sigma) .^ 2)));
    edges{k, 4} = exp(-2 * pi * m * sqrt(1 - 1 / min(sigma))) + 2^-46 * exp(G);
  end
end

function pair = edge(d, N, N_oversampled, m, flags)
  % The init_guru cells for 6 frequency nodes and 5 nodes with cut-off m and
  % with m + 1.
  cells = @(m) [{d, 6, 5}, num2cell(N), num2cell(N_oversampled), {m, flags}];
  pair = {cells(m), cells(m + 1)};
end

function plans = memory_plans()
  % init_guru commands that pass every size check but need a terabyte and
  % more: a tensor table of 18^4 products for each of 2^20 frequency nodes
  % (1.8 TB), and 2m+2 = 34 window values per dimension for each of 2^31-1
  % frequency nodes (saturated from Inf; 1.2 TB).
  plans = {
    {'init_guru', {4, 2^20, 2, 8, 8, 8, 8, 16, 16, 16, 16, 8, 32}};
    {'init_guru', {2, Inf, 2, 6, 4, 12, 8, 16, 16}};
  };
end

function data = fill_nodes(h, cells)
  % Random nodes and frequency nodes (one of each in the corner, where the
  % rounding grows most) for the plan made of `cells`, and coefficients of
  % magnitude 1.
  [d, N_total, M_total] = cells{1:3};
  x = rand(d, M_total) - 0.5;
  v = rand(d, N_total) - 0.5;
  x(:, 1) = -0.5;
  v(:, 1) = -0.5;
  kivnmex('set_x', h, x);
  kivnmex('set_v', h, v);
  kivnmex('precompute_psi', h);
  f_hat = rand(N_total, 1) - 0.5 + 1i * (rand(N_total, 1) - 0.5);
  data = struct('set_f_hat', f_hat / norm(f_hat, inf));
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
