function kivnmex_test()
  % The plug-in of the transform with nonequispaced frequencies, driven as a
  % user drives it.
  plan_table();
  transform_road();
  window_strategies();
  error_bound_near_the_limit();
  window_error_at_the_corners();
  init_forms();
  command_errors();
  refused_commands_leave_the_plan_as_it_was();
  arrays_in_and_out();
  display_output();
  unknown_commands();
  thread_commands();
  exit_cleanup();
end

function m = kivn_error(message)
  % Octave puts the plug-in's name before every message it raises or warns.
  m = ['kivnmex: ' message];
end

function f = octave_sums(x, v, N, f_hat)
  % f_j = sum_k f_hat_k exp(-2 pi i sum_t x_tj v_tk N_t), from the definition.
  f = exp(-2i * pi * (x' * diag(N) * v)) * f_hat;
end

function check_close(got, expected, bound, context)
  err = norm(got - expected) / norm(expected);
  if ! (err <= bound)
    error('%s: relative error %g exceeds %g', context, err, bound);
  end
end

function [x, v, f_hat] = random_plan_data(d, N_total, M_total)
  x = rand(d, M_total) - 0.5;
  v = rand(d, N_total) - 0.5;
  f_hat = rand(N_total, 1) - 0.5 + 1i * (rand(N_total, 1) - 0.5);
end

function fast = check_plan(h, N, x, v, f_hat, bound, context)
  % One plan through its road: nodes, coefficients, precomputation, the fast
  % transform against the exact one against the sums formed here.
  kivnmex('set_x', h, x);
  kivnmex('set_v', h, v);
  kivnmex('set_f_hat', h, f_hat);
  assert(isequal(kivnmex('get_x', h), x), [context ', get_x']);
  assert(isequal(kivnmex('get_f_hat', h), f_hat), [context ', get_f_hat']);
  kivnmex('precompute_psi', h);
  kivnmex('trafo', h);
  fast = kivnmex('get_f', h);
  kivnmex('trafo_direct', h);
  exact = kivnmex('get_f', h);
  expected = octave_sums(x, v, N, f_hat);
  % The exact sums and the matrix product differ in the rounding of phases
  % up to 2 pi * N d / 4: about 1e-14.
  check_close(exact, expected, 1e-12, [context ', trafo_direct']);
  check_close(fast, exact, bound, [context ', trafo']);
end

% ---------------------------------------------------------------------------

function plan_table()
  unload_plugin('kivnmex');
  % On a fresh plug-in the first plan takes handle 0.
  h = kivnmex('init_2d', 4, 5, 10, 6);
  assert(h, 0);
  assert(size(kivnmex('get_x', h)), [2 5]);
  handles = zeros(1, 10);
  for k = 1:10
    handles(k) = kivnmex('init_1d', 2, 3, 4);
  end
  % Ten slots at first; the eleventh live plan grows the table to twenty.
  assert(handles, 1:10);
  kivnmex('finalize', 3);
  assert(kivnmex('init_1d', 2, 1, 2), 3);
  for bad = {-1, 20, 11}
    expect_error(@() kivnmex('trafo', bad{1}), ...
                 kivn_error('Plan was not initialized or has already been finalized'), 'invalid handle');
  end
  % A handle is truncated toward zero and saturated: 2.9 is slot 2, -0.5 slot
  % 0, 2^40 and -1.5 name no slot; NaN, which would be slot 0, is refused.
  assert(size(kivnmex('get_x', 2.9)), [1 3]);
  assert(size(kivnmex('get_x', -0.5)), [2 5]);
  for bad = {2^40, -1.5}
    expect_error(@() kivnmex('get_x', bad{1}), ...
                 kivn_error('Plan was not initialized or has already been finalized'), 'handle beyond the table');
  end
  expect_error(@() kivnmex('get_x', NaN), kivn_error('kivn: Input argument plan must be a scalar.'), 'handle NaN');
  for k = 0:10
    kivnmex('finalize', k);
  end
end

function transform_road()
  % Default plans (m = 8, oversampling 1.5): the window error is about 3e-13.
  rand('seed', 20);
  sizes = {{16}, 40, 30; {10, 8}, 30, 24; {6, 4, 8}, 24, 20};
  for d = 1:3
    [N, N_total, M_total] = sizes{d, :};
    h = kivnmex(sprintf('init_%dd', d), N_total, M_total, N{:});
    [x, v, f_hat] = random_plan_data(d, N_total, M_total);
    check_plan(h, cell2mat(N), x, v, f_hat, 1e-11, sprintf('d = %d', d));
    % The adjoint is not offered by the plug-in.
    expect_error(@() kivnmex('adjoint', h), kivn_error('No implementation available.'), 'adjoint');
    expect_error(@() kivnmex('adjoint_direct', h), kivn_error('No implementation available.'), 'adjoint_direct');
    kivnmex('finalize', h);
  end
end

function window_strategies()
  % init_guru with each window table, with and without the tabulated
  % deconvolution, in two dimensions at oversampling 1.5 and 2; m = 5: window
  % error about 1.3e-8.  The interpolation table's steps of 1/1024 grid steps
  % allow a few 1e-7.
  rand('seed', 3);
  N = [12 10]; N_oversampled = [18 20]; N_total = 30; M_total = 26;
  [x, v, f_hat] = random_plan_data(2, N_total, M_total);
  strategies = {16, 'PRE_PSI_PER_DIM', 2e-7; 32, 'PRE_PSI_TENSOR', 2e-7; 4, 'PRE_LIN_PSI', 1e-6; ...
                0, 'no table', 2e-7; 16 + 32 + 4, 'all three', 2e-7};
  for k = 1:rows(strategies)
    [strategy, label, bound] = strategies{k, :};
    for phi = [0 1]
      flags = strategy + phi;
      h = kivnmex('init_guru', {2, N_total, M_total, N(1), N(2), N_oversampled(1), N_oversampled(2), 5, flags});
      check_plan(h, N, x, v, f_hat, bound, sprintf('%s, flags %d', label, flags));
      % The plan always owns its arrays.
      text = evalc('kivnmex(''display'', h)');
      assert(! isempty(strfind(text, sprintf('    flags: %d', bitor(flags, 2496)))), [label ' flags']);
      kivnmex('finalize', h);
    end
  end
end

function error_bound_near_the_limit()
  % Small oversampling (7/6 and 10/8): the deconvolution amplifies rounding
  % by e^G, G = sum over t of m (b_t - sqrt(b_t^2 - (pi/sigma_t)^2)), and the
  % error bound of kivf.h is the window's plus 2^-46 e^G, reached at nodes
  % near the corners.  Accepted up to G = ln 2^46 (m = 14 here; m = 16 is
  % refused, see command_errors).
  rand('seed', 6);
  N = [6 8]; N_oversampled = [7 10]; m = 14;
  sigma = N_oversampled ./ N;
  b = pi * (2 - 1 ./ sigma);
  G = sum(m * (b - sqrt(b .^ 2 - (pi ./ sigma) .^ 2)));
  window = max(exp(-2 * pi * m * sqrt(1 - 1 ./ sigma)));
  [x, v, f_hat] = random_plan_data(2, 40, 50);
  x = 0.4999 * sign(x);
  h = kivnmex('init_guru', {2, 40, 50, N(1), N(2), N_oversampled(1), N_oversampled(2), m, 17});
  check_plan(h, N, x, v, f_hat, 4 * (window + 2^-46 * exp(G)), sprintf('m = %d, G = %.1f', m, G));
  kivnmex('finalize', h);
end

function window_error_at_the_corners()
  % Nodes and frequency nodes at the edges of both domains, with odd and even
  % N_oversampled: every value within 4 W times the sum of |f_hat| (kivf.h),
  % W = sum over t of 1/I0(2 pi m sqrt(1 - 1/sigma_t)), the reciprocal window
  % coefficient at the edge, plus the amplified rounding 2^-46 e^G.  The four-dimensional plan once missed it by 25
  % (its N_oversampled = 9 lost a grid frequency at m = 6); m = 1 at
  % oversampling 2 is the shortest window accepted there.
  rand('seed', 9);
  edges = [-0.5, -0.4999, 0.4999, 0.5 - 2^-54];
  plans = {[2 6 12 4], [3 9 18 6], 6; [6 4], [9 6], 8; 6, 9, 4; 4, 8, 1};
  for k = 1:rows(plans)
    [N, N_oversampled, m] = plans{k, :};
    d = numel(N);
    digits = 1 + mod(floor((0:4^d - 1)' ./ 4 .^ (0:d - 1)), 4);
    corners = reshape(edges(digits), size(digits))';
    f_hat = rand(4^d, 1) - 0.5 + 1i * (rand(4^d, 1) - 0.5);
    sigma = N_oversampled ./ N;
    W = sum(1 ./ besseli(0, 2 * pi * m * sqrt(1 - 1 ./ sigma)));
    b = pi * (2 - 1 ./ sigma);
    rounding = 2^-46 * exp(sum(m * (b - sqrt(b .^ 2 - (pi ./ sigma) .^ 2))));
    h = kivnmex('init_guru', [{d, 4^d, 4^d}, num2cell(N), num2cell(N_oversampled), {m, 17}]);
    kivnmex('set_x', h, corners);
    kivnmex('set_v', h, corners(:, end:-1:1));
    kivnmex('set_f_hat', h, f_hat);
    kivnmex('precompute_psi', h);
    kivnmex('trafo', h);
    fast = kivnmex('get_f', h);
    kivnmex('trafo_direct', h);
    err = max(abs(fast - kivnmex('get_f', h))) / sum(abs(f_hat));
    kivnmex('finalize', h);
    if ! (err <= 4 * W + rounding)
      error('N_oversampled %s, m = %d: error %g exceeds %g', mat2str(N_oversampled), m, err, 4 * W + rounding);
    end
  end
end

function init_forms()
  rand('seed', 4);
  % init takes d first, then the sizes of init_1d .. init_3d, and serves d = 4.
  [x, v, f_hat] = random_plan_data(4, 12, 10);
  h = kivnmex('init', 4, 12, 10, 4, 6, 2, 4);
  check_plan(h, [4 6 2 4], x, v, f_hat, 1e-11, 'init d = 4');
  kivnmex('finalize', h);
  % The guru form of the default plan: N = 10, N_oversampled = 16, m = 8.
  h = kivnmex('init_guru', {1, 4, 5, 10, 16, 8, 0});
  [x, v, f_hat] = random_plan_data(1, 4, 5);
  check_plan(h, 10, x, v, f_hat, 1e-11, 'guru 1-d');
  assert(! isempty(strfind(evalc('kivnmex(''display'', h)'), '    flags: 2496')));
  kivnmex('finalize', h);
  % No frequency nodes: every sample is 0.
  h = kivnmex('init_1d', 0, 3, 8);
  kivnmex('set_x', h, [0 0.25 -0.5]);
  kivnmex('set_f_hat', h, zeros(0, 1));
  kivnmex('precompute_psi', h);
  kivnmex('trafo', h);
  assert(isequal(kivnmex('get_f', h), zeros(3, 1)));
  assert(size(kivnmex('get_f_hat', h)), [0 1]);
  kivnmex('finalize', h);
end

function command_errors()
  rand('seed', 5);
  H = kivnmex('init_2d', 4, 3, 6, 8);
  [x, v, f_hat] = random_plan_data(2, 4, 3);
  F = kivnmex('init_1d', 2, 2, 4);   % finalised
  kivnmex('finalize', F);
  guru = {2, 4, 3, 6, 8, 10, 12, 4, 16};
  with = @(c, k, value) [c(1:k), {value}, c(k + 2:end)];   % cell k (0-based) replaced
  gone = 'Plan was not initialized or has already been finalized';
  plan_scalar = 'kivn: Input argument plan must be a scalar.';
  d_range = 'kivn: Input argument d must be positive and smaller than 5.';
  even = 'kivn: Input argument N must be non-negative and multiple of two.';
  cell_shape = 'kivn: Input argument must be a cell array of 2d+5 scalars.';
  cases = {
    {}, 'At least one input required.';
    {3}, 'First argument must be a string.';
    {repmat('a', 1, 20)}, 'Could not get command string.';
    % plain init commands
    {'init_1d', 2, 2}, 'Wrong number of arguments for init_1d.';
    {'init_2d', 2, 2, 2, 2, 2}, 'Wrong number of arguments for init_2d.';
    {'init_3d', 2, 2, 2, 2}, 'Wrong number of arguments for init_3d.';
    {'init_1d', [2 2], 2, 2}, 'kivn: Input argument N_total must be a scalar.';
    % N_total is tested before M_total is read.
    {'init_1d', 3, 'M', 2}, even;
    {'init_1d', -2, 2, 2}, even;
    {'init_1d', 2, 1i, 2}, 'kivn Input argument M_total must be a scalar.';
    {'init_1d', 2, 0, 2}, 'kivn: Input argument M_total must be positive.';
    {'init_1d', 2, 2, 'N'}, 'kivn: Input argument N must be a scalar.';
    {'init_1d', 2, 2, 3}, even;
    {'init_1d', 2, 2, 0}, 'kivn: Input argument N must be at least 2.';
    {'init_1d', 2, 2, 2^31 - 2}, 'kivn: Input argument N is too large.';
    {'init_2d', 2, 2, 4, -2}, even;
    {'init_3d', 2, 2, 4, 4, 0}, 'kivn: Input argument N must be at least 2.';
    {'init_3d', 2, 2, 2^20, 2^20, 2^20}, 'kivn: Input argument N is too large.';
    % init: d first
    {'init'}, 'Wrong number of arguments for init.';
    {'init', 1, 2, 2}, 'Wrong number of arguments for init.';
    {'init', 5, 2, 2, 2, 2, 2, 2, 2}, 'Wrong number of arguments for init.';
    {'init', 'd', 2, 2, 2}, 'kivn: Input argument d must be a scalar.';
    {'init', {1}, 2, 2, 2}, 'kivn: Input argument d must be a scalar.';
    {'init', 0, 2, 2, 2}, d_range;
    {'init', 5, 2, 2, 2}, d_range;
    {'init', 2, 2, 2, 2}, 'Wrong number of arguments for init.';
    {'init', 1, 2, 2, 2, 2}, 'Wrong number of arguments for init.';
    {'init', 1, 1, 2, 2}, even;
    {'init', 2, 2, 2, 2, 0}, 'kivn: Input argument N must be at least 2.';
    % init_guru
    {'init_guru'}, 'Wrong number of arguments for init_guru.';
    {'init_guru', guru, 1}, 'Wrong number of arguments for init_guru.';
    {'init_guru', cell2mat(guru)}, cell_shape;
    {'init_guru', {}}, cell_shape;
    {'init_guru', guru(1:8)}, cell_shape;
    {'init_guru', {1, 4, 5, 10, 16, 8}}, cell_shape;
    {'init_guru', with(guru, 0, 3)}, cell_shape;
    {'init_guru', with(guru, 0, '2')}, cell_shape;
    {'init_guru', with(guru, 4, [8 8])}, cell_shape;
    {'init_guru', with(guru, 8, {16})}, cell_shape;
    {'init_guru', with(guru, 0, 0)}, d_range;
    {'init_guru', {5, 4, 5, 10, 16, 8, 0}}, d_range;
    {'init_guru', with(guru, 0, -1)}, d_range;
    {'init_guru', with(guru, 1, -2)}, 'kivn: Input argument N_total must be non-negative.';
    {'init_guru', with(guru, 2, 0)}, 'kivn: Input argument M_total must be positive.';
    {'init_guru', with(guru, 3, 1)}, 'kivn: Input argument N must be at least 2.';
    {'init_guru', with(guru, 4, 0)}, 'kivn: Input argument N must be at least 2.';
    {'init_guru', with(guru, 5, 6)}, 'kivn: Input argument N_oversampled must be larger than N.';
    {'init_guru', with(guru, 6, 0)}, 'kivn: Input argument N_oversampled must be larger than N.';
    {'init_guru', with(guru, 7, -1)}, 'kivn: Input argument m must be non-negative.';
    {'init_guru', {3, 2, 2, 4, 4, 4, 2^21, 2^21, 2^21, 2, 0}}, 'kivn: Input argument N_oversampled is too large.';
    {'init_guru', {1, 2, 2, 4, 2^31 - 1, 2, 0}}, 'kivn: Input argument N_oversampled is too large.';
    {'init_guru', {4, 2^30, 2, 4, 4, 4, 4, 8, 8, 8, 8, 2^12, 32}}, 'kivn: Input argument m is too large.';
    % Oversampling barely above 1 in two dimensions, or a window whose values
    % overflow (b m beyond 700): the deconvolution would drown the results.
    {'init_guru', {2, 2, 2, 1000, 1000, 1001, 1001, 8, 0}}, 'kivn: Input argument m is too large for N and N_oversampled.';
    {'init_guru', {1, 2, 2, 4, 8, 200, 0}}, 'kivn: Input argument m is too large for N and N_oversampled.';
    % G = 34.7: the rounding term 2^-46 e^G of the error bound is 17.
    {'init_guru', {2, 40, 50, 6, 8, 7, 10, 16, 17}}, 'kivn: Input argument m is too large for N and N_oversampled.';
    % Harmless growth, but I0(m b) ~ e^618 per dimension: its square leaves
    % the double range (every result was NaN).
    {'init_guru', {2, 5, 6, 2, 2, 64, 64, 100, 0}}, 'kivn: Input argument m is too large for N and N_oversampled.';
    % The window's own error at the domain's edge, 4 sum over t of
    % 1/I0(2 pi m sqrt(1 - 1/sigma_t)), above 1/2: m = 0 (4 per dimension),
    % m = 1 at oversampling 13/12 (2.09), m = 1 at oversampling 2 in three
    % dimensions (0.72, where one dimension alone has 0.24).
    {'init_guru', with(guru, 7, 0)}, 'kivn: Input argument m is too small for N and N_oversampled.';
    {'init_guru', {1, 4, 5, 12, 13, 1, 0}}, 'kivn: Input argument m is too small for N and N_oversampled.';
    {'init_guru', {3, 2, 2, 4, 4, 4, 8, 8, 8, 1, 0}}, 'kivn: Input argument m is too small for N and N_oversampled.';
    % precompute_psi, transforms and finalize
    {'precompute_psi'}, 'Wrong number of arguments for precompute_psi.';
    {'precompute_psi', H, H}, 'Wrong number of arguments for precompute_psi.';
    {'precompute_psi', [H H]}, plan_scalar;
    {'precompute_psi', F}, gone;
    {'trafo'}, 'Wrong number of arguments for trafo.';
    {'trafo', 'H'}, plan_scalar;
    {'trafo', F}, gone;
    {'trafo', H}, 'kivn: Run precompute_psi after set_x and set_v, before trafo.';
    {'adjoint'}, 'No implementation available.';
    {'adjoint', H, 1, 2}, 'No implementation available.';
    {'adjoint_direct', F}, 'No implementation available.';
    {'finalize'}, 'Wrong number of arguments for finalize.';
    {'finalize', 1i}, plan_scalar;
    {'finalize', F}, gone;
    {'trafo_direct', H, H}, 'Wrong number of arguments for trafo direct.';
    {'trafo_direct', {H}}, plan_scalar;
    {'trafo_direct', -1}, gone;
    % getters
    {'get_x'}, 'Wrong number of arguments for get_x.';
    {'get_x', []}, plan_scalar;
    {'get_f', H, 1}, 'Wrong number of arguments for get_f.';
    {'get_f', int32(H)}, plan_scalar;
    {'get_f_hat'}, 'Wrong number of arguments for get_f_hat.';
    {'get_f_hat', F}, gone;
    % set_x and set_v
    {'set_x', H}, 'Wrong number of arguments for set_x.';
    {'set_x', true, x}, plan_scalar;
    {'set_x', F, x}, gone;
    {'set_x', H, single(x)}, 'Input argument x must be a d x M double array';
    {'set_x', H, sparse(x)}, 'Input argument x must be a d x M double array';
    {'set_x', H, cat(3, x, x)}, 'Input argument x must be a d x M double array';
    {'set_x', H, {x}}, 'Input argument x must be a d x M double array';
    {'set_x', H, x'}, 'Input argument x must have correct size (d x M).';
    {'set_x', H, x(:, 1:2)}, 'Input argument x must have correct size (d x M).';
    {'set_x', H, with_value(x, 6, 0.5)}, 'Node coordinates must be within interval [-0.5,0.5)';
    {'set_x', H, with_value(x, 1, -0.5000001)}, 'Node coordinates must be within interval [-0.5,0.5)';
    {'set_x', H, with_value(x, 4, NaN)}, 'Node coordinates must be within interval [-0.5,0.5)';
    {'set_x', H, with_value(x, 2, -Inf)}, 'Node coordinates must be within interval [-0.5,0.5)';
    {'set_v', H, v, v}, 'Wrong number of arguments for set_v.';
    {'set_v', [], v}, plan_scalar;
    {'set_v', H, int8(v)}, 'Input argument v must be a d x N double array';
    {'set_v', H, sparse(v)}, 'Input argument v must be a d x N double array';
    {'set_v', H, v(1, :)}, 'Input argument v must have correct size (d x N).';
    {'set_v', H, x}, 'Input argument v must have correct size (d x N).';
    {'set_v', H, with_value(v, 8, 0.75)}, 'Frequency nodes must be within interval [-0.5,0.5)';
    {'set_v', H, with_value(v, 1, NaN)}, 'Frequency nodes must be within interval [-0.5,0.5)';
    % set_f and set_f_hat
    {'set_f', H, 1, 2}, 'Wrong number of arguments for set_f.';
    {'set_f', F, zeros(3, 1)}, gone;
    {'set_f', H, int8([1 2 3])}, 'Input argument f must be a double array';
    {'set_f', H, sparse([1 2 3])}, 'Input argument f must be a double array';
    {'set_f', H, zeros(4, 1)}, 'Input argument f must have correct size.';
    {'set_f_hat', H}, 'Wrong number of arguments for set_f_hat.';
    {'set_f_hat', 0.5i, f_hat}, plan_scalar;
    {'set_f_hat', H, single(f_hat)}, 'Input argument f must be a double array';
    {'set_f_hat', H, sparse(f_hat)}, 'Input argument f must be a double array';
    {'set_f_hat', H, f_hat.'}, 'Input argument f must have correct size.';
    {'set_f_hat', H, [f_hat f_hat]}, 'Input argument f must have correct size.';
    {'set_f_hat', H, [f_hat; 1]}, 'Input argument f must have correct size.';
    % display
    {'display'}, 'Wrong number of arguments for display.';
    {'display', H, H}, 'Wrong number of arguments for display.';
    {'display', [H H]}, plan_scalar;
    % threads
    {'set_num_threads'}, 'Wrong number of arguments for set_num_threads.';
    {'set_num_threads', 'a'}, 'Input argument nthreads must be a scalar.';
    {'set_num_threads', 0}, 'Number of threads must be at least 1.';
  };
  for k = 1:rows(cases)
    args = cases{k, 1};
    expect_error(@() kivnmex(args{:}), kivn_error(cases{k, 2}), sprintf('error case %d', k));
  end
  % None of the refused inits left a record behind: the next init takes
  % the first free slot.
  assert(kivnmex('init_1d', 2, 2, 4), F);
  kivnmex('finalize', F);
  kivnmex('finalize', H);
end

function y = with_value(x, index, value)
  y = x;
  y(index) = value;
end

function refused_commands_leave_the_plan_as_it_was()
  rand('seed', 6);
  N = [8 6];
  h = kivnmex('init_2d', 10, 12, N(1), N(2));
  [x, v, f_hat] = random_plan_data(2, 10, 12);
  before = check_plan(h, N, x, v, f_hat, 1e-11, 'before');
  kivnmex('trafo', h);
  % A bad value in the last node, after values the plan would otherwise have
  % taken: nothing is copied, and the window tables still describe the
  % nodes, so trafo runs as before.
  for bad = [NaN, 0.5, -0.75]
    expect_error(@() kivnmex('set_x', h, with_value(x, numel(x), bad)), ...
                 kivn_error('Node coordinates must be within interval [-0.5,0.5)'), sprintf('x %g', bad));
    expect_error(@() kivnmex('set_v', h, with_value(v, numel(v), bad)), ...
                 kivn_error('Frequency nodes must be within interval [-0.5,0.5)'), sprintf('v %g', bad));
  end
  assert(isequal(kivnmex('get_x', h), x));
  kivnmex('trafo', h);
  assert(isequal(kivnmex('get_f', h), before));
  % Accepted nodes need a new precomputation before the next trafo, even
  % when they are the same.
  kivnmex('set_v', h, v);
  expect_error(@() kivnmex('trafo', h), kivn_error('kivn: Run precompute_psi after set_x and set_v, before trafo.'), ...
               'trafo after set_v');
  kivnmex('precompute_psi', h);
  kivnmex('set_x', h, x);
  expect_error(@() kivnmex('trafo', h), kivn_error('kivn: Run precompute_psi after set_x and set_v, before trafo.'), ...
               'trafo after set_x');
  kivnmex('precompute_psi', h);
  kivnmex('trafo', h);
  assert(isequal(kivnmex('get_f', h), before));
  % Inits whose arrays cannot be allocated (an inner grid of 2^51 points, a
  % tensor table of 2^36.6 entries) leave their slot empty.
  n = 2^17;
  expect_error(@() kivnmex('init_guru', {3, 2, 2, 3 * n / 4, 3 * n / 4, 3 * n / 4, n, n, n, 2, 0}), ...
               kivn_error('Not enough memory.'), 'huge grid');
  expect_error(@() kivnmex('init_guru', {2, 2^24, 2, 4, 4, 4096, 4096, 40, 32}), kivn_error('Not enough memory.'), ...
               'huge tensor table');
  next = kivnmex('init_1d', 2, 1, 2);
  assert(next, h + 1);
  kivnmex('finalize', next);
  kivnmex('finalize', h);
end

function arrays_in_and_out()
  h = kivnmex('init_2d', 2, 3, 4, 6);
  % A new plan holds zeros.
  assert(isequal(kivnmex('get_x', h), zeros(2, 3)));
  assert(isequal(kivnmex('get_f', h), zeros(3, 1)));
  assert(isequal(kivnmex('get_f_hat', h), zeros(2, 1)));
  % Column j of x is node j; -0.5 belongs to the domain; a complex array
  % gives its real parts.
  x = [-0.5 0 0.25; 0.125 -0.25 0.4999];
  kivnmex('set_x', h, x + 2i);
  assert(isequal(kivnmex('get_x', h), x));
  % f of any shape with M_total values, real or complex; f_hat a column.
  kivnmex('set_f', h, [1 2 3]);
  f = kivnmex('get_f', h);
  assert(isequal(f, [1; 2; 3]));
  assert(isequal(imag(f), zeros(3, 1)));
  kivnmex('set_f', h, [1i; 2; 3 - 1i]);
  assert(isequal(kivnmex('get_f', h), [1i; 2; 3 - 1i]));
  kivnmex('set_f_hat', h, [2; 1 + 1i]);
  assert(isequal(kivnmex('get_f_hat', h), [2; 1 + 1i]));
  kivnmex('finalize', h);
end

function display_output()
  unload_plugin('kivnmex');
  h = kivnmex('init_1d', 4, 5, 10);
  pointer = '0x[0-9a-f]+';
  expected = {'Plan 0', ['  pointer: ' pointer], '        d: 1', '  N_total: 4', '  M_total: 5', ...
              ['        x: ' pointer], ['        v: ' pointer], ['        f: ' pointer], ...
              ['    f_hat: ' pointer], '    flags: 2513'};
  check_lines(evalc('kivnmex(''display'', h)'), expected);
  h2 = kivnmex('init_guru', {2, 6, 7, 4, 4, 8, 8, 2, 36});
  check_lines(evalc('kivnmex(''display'', h2)'), ...
              [{'Plan 1'}, expected(2), {'        d: 2', '  N_total: 6', '  M_total: 7'}, expected(6:9), ...
               {'    flags: 2532'}]);
  % The handle is printed before it is checked.
  message = '';
  output = evalc('try, kivnmex(''display'', 7); catch err, message = err.message; end');
  assert(strtrim(output), 'Plan 7');
  assert(message, kivn_error('Plan was not initialized or has already been finalized'));
  kivnmex('finalize', h);
  kivnmex('finalize', h2);
end

function unknown_commands()
  % The command's text is printed as it is, then the error is raised.
  names = {'trafo2', 'Init_1d', 'a%sb%d\n', repmat('z', 1, 19), 'adjoint '};
  for k = 1:numel(names)
    message = '';
    output = evalc('try, kivnmex(names{k}); catch err, message = err.message; end');
    assert(output, names{k});
    assert(message, kivn_error('kivn: Unknown command VELM.'));
  end
end

function thread_commands()
  original = kivnmex('get_num_threads');
  assert(kivnmex('has_threads_enabled'), 1);
  assert(kivnmex('get_num_threads', 1, 'a'), original);
  h = kivnmex('init_1d', 2, 2, 4);
  lastwarn('');
  assert(count_warnings(@() kivnmex('set_num_threads', original + 1)), 1);
  [~, id] = lastwarn();
  assert(id, 'kivf:set_num_threads:plansAllocated');
  assert(kivnmex('get_num_threads'), original + 1);
  kivnmex('set_num_threads', original);
  kivnmex('finalize', h);
end

function exit_cleanup()
  rand('seed', 7);
  for k = 1:3
    h = kivnmex('init_guru', {2, 6, 5, 4, 4, 8, 8, 3, 2 ^ (k + 3)});
    kivnmex('set_x', h, rand(2, 5) - 0.5);
    kivnmex('precompute_psi', h);
  end
  assert(mislocked('kivnmex'));
  % The exit clean-up releases the three plans and the table; the next call
  % starts up again and finds an empty table.
  unload_plugin('kivnmex');
  h = kivnmex('init_2d', 8, 6, 6, 4);
  assert(h, 0);
  assert(mislocked('kivnmex'));
  [x, v, f_hat] = random_plan_data(2, 8, 6);
  check_plan(h, [6 4], x, v, f_hat, 1e-11, 'after restart');
  % Left live on purpose: Octave's exit runs the clean-up once more.
end
