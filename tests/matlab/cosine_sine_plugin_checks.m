function cosine_sine_plugin_checks(name)
  % The cosine plug-in (name 'kivcmex') or the sine plug-in ('kivsmex')
  % driven as a user drives it.  The two share one gateway; what differs is
  % gathered in the record P.
  P = plugin_record(name);
  plan_table(P);
  transform_road(P);
  window_strategies(P);
  four_dimensions(P);
  command_errors(P);
  integer_arguments(P);
  plans_that_would_give_garbage(P);
  failed_commands_leave_the_plan_as_it_was(P);
  node_edges(P);
  display_output(P);
  thread_commands(P);
  exit_cleanup(P);
end

function P = plugin_record(name)
  P.name = name;
  P.call = @(varargin) feval(name, varargin{:});
  P.cosine = strcmp(name, 'kivcmex');
  if P.cosine
    P.prefix = 'kivc';
    % Coefficient index k stands for frequency k: cos(2 pi k x), k = 0 .. N-1.
    P.basis = @(k, x) cos(2 * pi * k * x);
    P.count = @(N) N;
    P.grid_message = 'Input argument n must be at least N+2.';
    % The default grid 2^(k+1) + 1 of N <= 2^k must fit a 32-bit length.
    P.largest_bandwidth = 2^29;
  else
    P.prefix = 'kivs';
    % Coefficient index k stands for frequency k+1: sin(2 pi (k+1) x), k = 0 .. N-2.
    P.basis = @(k, x) sin(2 * pi * (k + 1) * x);
    P.count = @(N) N - 1;
    P.grid_message = 'Input argument n must be at least max(N,1).';
    % The default grid 2^(k+1) - 1 of N <= 2^k must fit a 32-bit length.
    P.largest_bandwidth = 2^30;
  end
end

function m = plugin_error(P, message)
  % Octave puts the plug-in's name before every message it raises or warns.
  m = [P.name ': ' message];
end

function A = octave_matrix(P, N, x)
  % Row j holds the basis products of node x(:, j) for every coefficient, in
  % row-major order of the coefficient index (last dimension fastest), which
  % is the order of kron.
  [d, M] = size(x);
  A = zeros(M, prod(P.count(N)));
  for j = 1:M
    row = 1;
    for t = 1:d
      row = kron(row, P.basis(0:P.count(N(t)) - 1, x(t, j)));
    end
    A(j, :) = row;
  end
end

function [fast_f, fast_f_hat] = check_plan(P, h, N, x, context, bound)
  % One plan through the transforms and their adjoints: the fast ones against
  % the direct sums, the direct sums against the sums formed here, and the
  % transposition identity <A g, f> = <g, A' f> of the fast pair.
  M = columns(x);
  A = octave_matrix(P, N, x);
  g = rand(columns(A), 1) - 0.5;
  f = rand(M, 1) - 0.5;
  P.call('set_x', h, x);
  assert(isequal(P.call('get_x', h), x), [context ', get_x']);
  P.call('set_f_hat', h, g);
  assert(isequal(P.call('get_f_hat', h), g), [context ', get_f_hat']);
  P.call('trafo_direct', h);
  direct_f = P.call('get_f', h);
  P.call('trafo', h);
  fast_f = P.call('get_f', h);
  P.call('set_f', h, f);
  assert(isequal(P.call('get_f', h), f), [context ', get_f']);
  P.call('adjoint_direct', h);
  direct_f_hat = P.call('get_f_hat', h);
  P.call('adjoint', h);
  fast_f_hat = P.call('get_f_hat', h);
  % The direct sums and the matrix products differ in rounding only (angles
  % up to 2 pi * 20 * 0.5 lose about 1e-14 of their relative accuracy).
  check_close(direct_f, A * g, 1e-12, [context ', trafo_direct']);
  check_close(direct_f_hat, A' * f, 1e-12, [context ', adjoint_direct']);
  check_close(fast_f, direct_f, bound, [context ', trafo']);
  check_close(fast_f_hat, direct_f_hat, bound, [context ', adjoint']);
  % The fast adjoint is the transpose of the fast trafo up to rounding, for
  % every window strategy (measured below 3e-16).
  assert(abs(dot(fast_f, f) - dot(g, fast_f_hat)) <= 1e-13 * norm(fast_f) * norm(f), ...
         [context ', transposition']);
end

% ---------------------------------------------------------------------------

function plan_table(P)
  unload_plugin(P.name);
  handles = zeros(1, 11);
  for k = 1:11
    handles(k) = P.call('init_1d', 4, 3);
  end
  % Ten slots at first; the eleventh live plan grows the table to twenty.
  assert(handles, 0:10);
  P.call('finalize', 3);
  assert(P.call('init_2d', 4, 4, 2), 3);
  assert(size(P.call('get_x', 3)), [2 2]);
  P.call('finalize', 5);
  invalid = {-1, 20, 19, 5};
  for k = 1:numel(invalid)
    expect_error(@() P.call('trafo', invalid{k}), ...
                 plugin_error(P, 'Plan was not initialized or has already been finalized'), ...
                 sprintf('invalid handle case %d', k));
  end
  for h = [0:4 6:10]
    P.call('finalize', h);
  end
end

function transform_road(P)
  % Default plans in one to three dimensions, odd and even bandwidths; m = 8
  % and an oversampling factor of at least 1.6: the window error is below
  % 1e-12 (measured about 1e-14).
  rand('seed', 20240612);
  sizes = {21, 40; [12 9], 50; [6 5 7], 30};
  for d = 1:3
    [N, M] = sizes{d, :};
    Nc = num2cell(N);
    h = P.call(sprintf('init_%dd', d), Nc{:}, M);
    x = rand(d, M) / 2;
    check_plan(P, h, N, x, sprintf('%s d = %d', P.name, d), 1e-12);
    assert(numel(P.call('get_f_hat', h)), prod(P.count(N)));
    P.call('finalize', h);
  end
end

function window_strategies(P)
  % init_guru with each window strategy, with and without the reciprocal
  % window table and an out-of-place FFT; m = 8 on grids of 20 points.
  rand('seed', 7);
  N = [10 9]; M = 40; n = [20 20];
  strategies = {16, 'PRE_PSI_PER_DIM', 1e-12; 32, 'PRE_PSI_TENSOR', 1e-12; ...
                8, 'PRE_FG_PSI_FACTORS', 1e-12; 2, 'FG_PSI_ON_THE_FLY', 1e-12; ...
                0, 'no table', 1e-12;
                % 1024 table steps per grid step: interpolation error about 2e-7 (measured).
                4, 'PRE_LIN_PSI', 1e-6};
  x = rand(2, M) / 2;
  for k = 1:rows(strategies)
    [strategy, label, bound] = strategies{k, :};
    for extra = [0 1 512 513]   % PRE_PHI_HUT_INV, OUT_OF_PLACE_FFT
      flags = strategy + extra;
      h = P.call('init_guru', {2, N(1), N(2), M, n(1), n(2), 8, flags, 64});
      check_plan(P, h, N, x, sprintf('%s %s, flags %d', P.name, label, flags), bound);
      % The plan always owns its arrays and its FFTW plan.
      text = evalc('P.call(''display'', h)');
      assert(! isempty(strfind(text, sprintf('    flags: %d', bitor(flags, 1472)))), [label ' flags']);
      P.call('finalize', h);
    end
  end
  % The tensor strategy with nodes set twice: its grid indices follow the nodes.
  h = P.call('init_guru', {2, N(1), N(2), M, n(1), n(2), 8, 32, 65});
  P.call('set_x', h, x);
  check_plan(P, h, N, fliplr(x), [P.name ' tensor table renewed'], 1e-12);
  P.call('finalize', h);
end

function four_dimensions(P)
  % d = 4 is the largest init_guru takes.  m = 3 on grids of 8 points
  % (oversampling 7/4 or 9/4): the window error is a few 1e-6 (measured 2.5e-6
  % for the cosine and 1.4e-6 for the sine plug-in).
  rand('seed', 4);
  N = [4 3 4 2] + ! P.cosine;
  h = P.call('init_guru', {4, N(1), N(2), N(3), N(4), 9, 8, 8, 8, 8, 3, 16, 65});
  check_plan(P, h, N, rand(4, 9) / 2, [P.name ' d = 4'], 1e-5);
  P.call('finalize', h);
end

function command_errors(P)
  rand('seed', 5);
  H = P.call('init_2d', 6, 5, 4);
  x = rand(2, 4) / 2;
  P.call('set_x', H, x);
  count = prod(P.count([6 5]));
  f_hat = rand(count, 1);
  P.call('set_f_hat', H, f_hat);
  F = P.call('init_1d', 6, 4);   % finalised
  P.call('finalize', F);

  guru = {2, 8, 8, 20, 18, 18, 8, 16, 65};
  with = @(c, k, v) [c(1:k), {v}, c(k + 2:end)];   % cell k (0-based) replaced by v
  nan_x = x; nan_x(2, 4) = NaN;
  high_x = x; high_x(2, 4) = 0.5000001;
  low_x = x; low_x(1, 1) = -1e-300;
  gone = 'Plan was not initialized or has already been finalized';
  plan_scalar = [P.prefix ': Input argument plan must be a scalar.'];
  d_range = [P.prefix ': Input argument d must be positive and smaller than 5.'];
  cases = {
    {}, 'At least one input required.';
    {3}, 'First argument must be a string.';
    {'Init_1d', 4, 4}, [P.prefix ': Unknown command.'];
    {'init'}, [P.prefix ': Unknown command.'];
    {repmat('a', 1, 19)}, [P.prefix ': Unknown command.'];
    {repmat('a', 1, 20)}, 'Could not get command string.';
    {['trafo' char(0)], H}, [P.prefix ': Unknown command.'];
    {['trafo' char(0) 'x'], H}, [P.prefix ': Unknown command.'];
    {'has_threads_enabled_'}, 'Could not get command string.';
    % plain init commands
    {'init_1d', 4}, 'Wrong number of arguments for init.';
    {'init_2d', 4, 4, 4, 4}, 'Wrong number of arguments for init.';
    {'init_3d', 4, 4, 4}, 'Wrong number of arguments for init.';
    {'init_1d', [4 4], 4}, 'Input argument N must be a scalar.';
    {'init_1d', -1, 4}, 'Input argument N must be non-negative.';
    {'init_1d', 0, 4}, 'Input argument N must be positive.';
    {'init_1d', 0.9, 4}, 'Input argument N must be positive.';
    {'init_1d', NaN, 4}, 'Input argument N must be a scalar.';
    {'init_1d', 2^30 + 1, 4}, 'Input argument N is too large.';
    {'init_1d', P.largest_bandwidth + 1, 4}, 'Input argument N is too large.';
    {'init_1d', 4, 0}, 'Input argument M must be positive.';
    {'init_1d', 4, 'M'}, 'Input argument M must be a scalar.';
    {'init_2d', 4, 0, 4}, 'Input argument N2 must be positive.';
    {'init_2d', 0, -1, 4}, 'Input argument N2 must be non-negative.';
    {'init_2d', P.largest_bandwidth, P.largest_bandwidth, 4}, 'Input argument N2 is too large.';
    {'init_3d', 1i, 4, 4, 4}, 'Input argument N1 must be a scalar.';
    {'init_3d', 0, 4, 4, 4}, 'Input argument N1 must be positive.';
    {'init_3d', 4, 4, 0, 4}, 'Input argument N3 must be positive.';
    {'init_3d', 2^20, 2^20, 2^20, 4}, 'Input argument N3 is too large.';
    {'init_3d', 4, 4, 4, -2}, 'Input argument M must be positive.';
    % init_guru
    {'init_guru'}, 'Wrong number of arguments for init.';
    {'init_guru', guru, 1}, 'Wrong number of arguments for init.';
    {'init_guru', [2 8 8 20 18 18 8 16 65]}, 'Input argument must be a cell array of 2d+5 scalars.';
    {'init_guru', {}}, 'Input argument must be a cell array of 2d+5 scalars.';
    {'init_guru', guru(1:8)}, 'Input argument must be a cell array of 2d+5 scalars.';
    {'init_guru', with(guru, 0, 3)}, 'Input argument must be a cell array of 2d+5 scalars.';
    {'init_guru', with(guru, 0, '2')}, 'Input argument d must be a scalar.';
    {'init_guru', with(guru, 0, 0)}, d_range;
    {'init_guru', with(guru, 0, 5)}, d_range;
    {'init_guru', with(guru, 0, -1)}, d_range;
    {'init_guru', with(guru, 1, [])}, 'Input argument N must be a scalar.';
    {'init_guru', with(guru, 2, 0)}, 'Input argument N must be positive.';
    {'init_guru', with(guru, 3, {20})}, 'Input argument M must be a scalar.';
    {'init_guru', with(guru, 3, 0)}, 'Input argument M must be positive.';
    {'init_guru', with(guru, 4, single(18))}, 'Input argument n must be a scalar.';
    {'init_guru', with(guru, 5, 1)}, P.grid_message;
    {'init_guru', with(with(guru, 2, 40), 5, 38)}, P.grid_message;
    {'init_guru', with(guru, 6, 'm')}, 'Input argument m must be a scalar.';
    {'init_guru', with(guru, 6, -1)}, 'Input argument m must be non-negative.';
    {'init_guru', with(guru, 7, 1i)}, 'Input argument flags must be a scalar.';
    {'init_guru', with(guru, 7, 16 + 32)}, 'Input argument flags must select at most one window precomputation.';
    {'init_guru', with(guru, 7, 4 + 8 + 1)}, 'Input argument flags must select at most one window precomputation.';
    {'init_guru', with(guru, 8, [65 65])}, 'Input argument fftw_flags must be a scalar.';
    {'init_guru', {3, 4, 4, 4, 20, 2^21, 2^21, 2^21, 2, 0, 65}}, 'Input argument n is too large.';
    {'init_guru', with(with(with(guru, 3, 2^28), 6, 2^30), 7, 16)}, 'Input argument m is too large.';
    {'init_guru', {4, 4, 4, 4, 4, 20, 8, 8, 8, 8, 2^20, 32, 65}}, 'Input argument m is too large.';
    % the stub
    {'precompute_psi'}, 'not implemented, precompute_psi is already called in set_x';
    {'precompute_psi', H, 1, 2}, 'not implemented, precompute_psi is already called in set_x';
    % transforms and finalize
    {'trafo'}, 'Wrong number of arguments for trafo.';
    {'trafo', [H H]}, plan_scalar;
    {'trafo', F}, gone;
    {'adjoint', H, H}, 'Wrong number of arguments for adjoint.';
    {'adjoint', 'a'}, plan_scalar;
    {'adjoint', F}, gone;
    {'finalize'}, 'Wrong number of arguments for finalize.';
    {'finalize', 1i}, plan_scalar;
    {'finalize', F}, gone;
    {'trafo_direct'}, 'Wrong number of arguments for trafo direct.';
    {'trafo_direct', {H}}, plan_scalar;
    {'trafo_direct', -1}, gone;
    {'adjoint_direct'}, 'Wrong number of arguments for adjoint direct.';
    {'adjoint_direct', int32(H)}, plan_scalar;
    {'adjoint_direct', 10}, gone;
    % getters
    {'get_x'}, 'Wrong number of arguments for get_x.';
    {'get_x', []}, plan_scalar;
    {'get_x', F}, gone;
    {'get_f', H, 1}, 'Wrong number of arguments for get_f.';
    {'get_f', true}, plan_scalar;
    {'get_f_hat'}, 'Wrong number of arguments for get_f_hat.';
    {'get_f_hat', F}, gone;
    % set_x
    {'set_x', H}, 'Wrong number of arguments for set_x.';
    {'set_x', 'H', x}, plan_scalar;
    {'set_x', F, x}, gone;
    {'set_x', H, single(x)}, 'Input argument x must be a d x M double array';
    {'set_x', H, sparse(x)}, 'Input argument x must be a d x M double array';
    {'set_x', H, cat(3, x, x)}, 'Input argument x must be a d x M double array';
    {'set_x', H, {x}}, 'Input argument x must be a d x M double array';
    {'set_x', H, x'}, 'Input argument x must have correct size (d x M).';
    {'set_x', H, x(:, 1:3)}, 'Input argument x must have correct size (d x M).';
    {'set_x', H, [x; x]}, 'Input argument x must have correct size (d x M).';
    {'set_x', H, high_x}, 'Node coordinates must be within interval [0,0.5]';
    {'set_x', H, low_x}, 'Node coordinates must be within interval [0,0.5]';
    {'set_x', H, nan_x}, 'Node coordinates must be within interval [0,0.5]';
    % set_f
    {'set_f', H, 1, 2}, 'Wrong number of arguments for set_f.';
    {'set_f', [], zeros(4, 1)}, plan_scalar;
    {'set_f', F, zeros(4, 1)}, gone;
    {'set_f', H, int8([1 2 3 4])}, 'Input argument f must be a double array';
    {'set_f', H, sparse([1 2 3 4])}, 'Input argument f must be a double array';
    {'set_f', H, zeros(5, 1)}, 'Input argument f must have correct size.';
    {'set_f', H, zeros(4, 1) + 1i}, 'Input argument f must be a double vector';
    % set_f_hat
    {'set_f_hat', H}, 'Wrong number of arguments for set_f_hat.';
    {'set_f_hat', 0.5i, f_hat}, plan_scalar;
    {'set_f_hat', F, f_hat}, gone;
    {'set_f_hat', H, single(f_hat)}, 'Input argument f must be a double array';
    {'set_f_hat', H, sparse(f_hat)}, 'Input argument f must be a double array';
    {'set_f_hat', H, f_hat'}, 'Input argument f must have correct size.';
    {'set_f_hat', H, [f_hat; 1]}, 'Input argument f must have correct size.';
    {'set_f_hat', H, f_hat + 1i}, 'Input argument f_hat must be a double vector';
    % display
    {'display'}, 'Wrong number of arguments for display.';
    {'display', H, H}, 'Wrong number of arguments for display.';
    {'display', [H H]}, plan_scalar;
    % threads
    {'set_num_threads'}, 'Wrong number of arguments for set_num_threads.';
    {'set_num_threads', 'a'}, 'Input argument nthreads must be a scalar.';
    {'set_num_threads', 0}, 'Number of threads must be at least 1.';
    {'set_num_threads', NaN}, 'Input argument nthreads must be a scalar.';
    {'set_num_threads', Inf}, 'Number of threads must be at most 4096.';
    {'set_num_threads', 1e300}, 'Number of threads must be at most 4096.';
    {'set_num_threads', 2^31 - 1}, 'Number of threads must be at most 4096.';
  };
  for k = 1:rows(cases)
    args = cases{k, 1};
    expect_error(@() P.call(args{:}), plugin_error(P, cases{k, 2}), sprintf('%s error case %d', P.name, k));
  end
  % None of the refused commands changed the plan, and none of the refused
  % inits left a record behind: the next init takes the first free slot.
  assert(isequal(P.call('get_x', H), x));
  assert(isequal(P.call('get_f_hat', H), f_hat));
  assert(P.call('init_1d', 4, 4), F);
  P.call('finalize', F);
  P.call('finalize', H);
end

function integer_arguments(P)
  % Handles, sizes, cut-offs and flag words are truncated toward zero and
  % saturated at the 32-bit limits (flag words at 0 and 2^32-1): 2.9 is
  % handle 2, -0.9 reads as 0, 1e10 as the largest value.  Only NaN is
  % refused, which would otherwise select plan 0.
  unload_plugin(P.name);
  handles = [P.call('init_1d', 6, 4), P.call('init_1d', 6, 5), P.call('init_2d', 4, 4, 3)];
  assert(handles, 0:2);
  assert(size(P.call('get_x', 2.9)), [2 3]);
  assert(size(P.call('get_x', -0.5)), [1 4]);
  assert(size(P.call('get_x', 1.99)), [1 5]);
  % Fractional sizes: N = 7, M = 3.
  h = P.call('init_1d', 7.9, 3.2);
  assert(size(P.call('get_x', h)), [1 3]);
  assert(numel(P.call('get_f_hat', h)), P.count(7));
  P.call('finalize', h + 0.5);
  % Every cell of init_guru as well: d = 2, N = [8 8], M = 20, n = [18 18],
  % m = 8, flags 16 (1488 with the bits the plan always has), fftw_flags 65.
  h = P.call('init_guru', {2.5, 8.9, 8, 20.2, 18.7, 18, 8.99, 16.5, 65.5});
  check_lines(evalc('P.call(''display'', h)'), ...
              {sprintf('Plan %d', h), '  pointer: 0x[0-9a-f]+', '        d: 2', ...
               sprintf('  N_total: %d', prod(P.count([8 8]))), '  M_total: 20', '        x: 0x[0-9a-f]+', ...
               '        f: 0x[0-9a-f]+', '    f_hat: 0x[0-9a-f]+', '    flags: 1488'});
  P.call('finalize', h);
  % Negative flag words give 0, huge ones 2^32-1 (its unknown bits ask for
  % nothing more).
  guru = {2, 8, 8, 20, 18, 18, 8, 16, 65};
  with = @(c, k, v) [c(1:k), {v}, c(k + 2:end)];   % cell k (0-based) replaced by v
  for flags = {{-16, 1472}, {-Inf, 1472}, {16.7, 1488}}
    h = P.call('init_guru', with(guru, 7, flags{1}{1}));
    assert(! isempty(strfind(evalc('P.call(''display'', h)'), sprintf('    flags: %d', flags{1}{2}))));
    P.call('finalize', h);
  end
  for fftw_flags = {-1, 1e300, 2^32}
    P.call('finalize', P.call('init_guru', with(guru, 8, fftw_flags{1})));
  end

  plan_scalar = [P.prefix ': Input argument plan must be a scalar.'];
  gone = 'Plan was not initialized or has already been finalized';
  cases = {
    {'finalize', NaN}, plan_scalar;
    {'get_x', NaN}, plan_scalar;
    {'get_x', 2^40}, gone;
    {'get_x', Inf}, gone;
    {'get_x', -1.5}, gone;
    {'init_1d', NaN, 4}, 'Input argument N must be a scalar.';
    {'init_1d', 1e10, 4}, 'Input argument N is too large.';
    {'init_1d', -0.9, 4}, 'Input argument N must be positive.';
    {'init_2d', 4, 4, NaN}, 'Input argument M must be a scalar.';
    {'init_2d', 4, 4, 0.99}, 'Input argument M must be positive.';
    {'init_guru', with(guru, 0, NaN)}, 'Input argument d must be a scalar.';
    {'init_guru', with(guru, 0, 5.5)}, [P.prefix ': Input argument d must be positive and smaller than 5.'];
    {'init_guru', with(guru, 0, 0.9)}, [P.prefix ': Input argument d must be positive and smaller than 5.'];
    {'init_guru', with(guru, 0, Inf)}, [P.prefix ': Input argument d must be positive and smaller than 5.'];
    {'init_guru', with(guru, 2, NaN)}, 'Input argument N must be a scalar.';
    {'init_guru', with(guru, 2, 0.5)}, 'Input argument N must be positive.';
    {'init_guru', with(guru, 2, 1e300)}, P.grid_message;
    {'init_guru', with(guru, 3, NaN)}, 'Input argument M must be a scalar.';
    {'init_guru', with(guru, 3, -0.5)}, 'Input argument M must be positive.';
    {'init_guru', with(guru, 5, NaN)}, 'Input argument n must be a scalar.';
    {'init_guru', with(guru, 6, NaN)}, 'Input argument m must be a scalar.';
    {'init_guru', with(guru, 6, -1.5)}, 'Input argument m must be non-negative.';
    {'init_guru', with(guru, 6, Inf)}, 'Input argument m is too large for N and n.';
    {'init_guru', with(guru, 7, NaN)}, 'Input argument flags must be a scalar.';
    {'init_guru', with(guru, 7, Inf)}, 'Input argument flags must select at most one window precomputation.';
    {'init_guru', with(guru, 8, NaN)}, 'Input argument fftw_flags must be a scalar.';
  };
  for k = 1:rows(cases)
    args = cases{k, 1};
    expect_error(@() P.call(args{:}), plugin_error(P, cases{k, 2}), sprintf('%s integer case %d', P.name, k));
  end
  % The three plans are still there, and no refused init took a slot.
  assert(P.call('init_1d', 4, 4), 3);
  for h = [3 2 1 0]
    P.call('finalize', h);
  end
end

function plans_that_would_give_garbage(P)
  % init_guru refuses grids and cut-offs with which the transforms give NaN
  % or errors far beyond the results (an oversampling factor of at most 1,
  % or a window whose coefficients span more than 2^52), and takes their
  % neighbours.  The smallest grid: N+2 points for the cosine, N for the sine.
  rand('seed', 8);
  smallest = 2 * P.cosine;
  m_message = 'Input argument m is too large for N and n.';
  cases = {
    % cells, expected message ('' when the plan is taken), relative error bound
    {1, 8, 9, 8 + smallest - 1, 4, 16, 65}, P.grid_message, 0;
    {1, 8, 9, 2, 8, 16, 65}, P.grid_message, 0;
    {2, 8, 8, 9, 30, 8 + smallest - 1, 2, 32, 65}, P.grid_message, 0;
    % The smallest grid with a small window: the window error of m = 2 at an
    % oversampling factor of 1 + 1/8 (measured below 1e-2).
    {1, 8, 9, 8 + smallest, 2, 16, 65}, '', 5e-2;
    % A wide window on that grid: coefficients spanning e^86.
    {1, 16, 9, 16 + smallest, 60, 16, 65}, m_message, 0;
    % Window values beyond the double range (b m > 700).
    {1, 4, 9, 40, 200, 0, 65}, m_message, 0;
    {2, 9, 9, 9, 11, 11, 60, 4, 65}, m_message, 0;
    % m far above N on a grid oversampled four times is sound (measured 2e-14).
    {1, 4, 9, 17, 30, 16, 65}, '', 1e-12;
    % Cut-offs harmless in one dimension whose window values and
    % coefficients, multiplied over three or four dimensions, take the
    % transforms out of the double range (NaN, relative errors up to 1.7).
    {4, 4, 4, 4, 4, 12, 8, 8, 8, 8, 40, 0, 64}, m_message, 0;
    {3, 4, 4, 4, 12, 8, 8, 8, 52, 0, 64}, m_message, 0;
    {3, 4, 4, 4, 12, 8, 8, 8, 55, 0, 64}, m_message, 0;
    % Their neighbour on grids oversampled about four times stays within the
    % range (its edge is the fuzz test's); the growth of the rounding errors
    % stays below e^5 (measured 1e-14).
    {3, 4, 4, 4, 12, 16, 16, 16, 40, 16, 65}, '', 1e-11;
  };
  for k = 1:rows(cases)
    [cells, message, bound] = cases{k, :};
    context = sprintf('%s garbage case %d', P.name, k);
    if ! isempty(message)
      expect_error(@() P.call('init_guru', cells), plugin_error(P, message), context);
      continue;
    end
    d = cells{1};
    N = [cells{2:d + 1}];
    M = cells{d + 2};
    h = P.call('init_guru', cells);
    check_plan(P, h, N, rand(d, M) / 2, context, bound);
    P.call('finalize', h);
  end
end

function failed_commands_leave_the_plan_as_it_was(P)
  rand('seed', 3);
  N = [7 6]; M = 12;
  h = P.call('init_2d', N(1), N(2), M);
  x = rand(2, M) / 2;
  P.call('set_x', h, x);
  P.call('set_f_hat', h, rand(prod(P.count(N)), 1));
  P.call('trafo', h);
  before = P.call('get_f', h);
  % A bad coordinate in the last node, after nodes that the plan would
  % otherwise have taken.
  for bad = [NaN, 0.75, -0.25]
    y = rand(2, M) / 2;
    y(2, M) = bad;
    expect_error(@() P.call('set_x', h, y), plugin_error(P, 'Node coordinates must be within interval [0,0.5]'), ...
                 sprintf('coordinate %g', bad));
  end
  assert(isequal(P.call('get_x', h), x));
  % The window tables still belong to the old nodes.
  P.call('trafo', h);
  assert(isequal(P.call('get_f', h), before));
  % An init whose grid (2^48 points) cannot be allocated leaves its slot empty.
  expect_error(@() P.call('init_guru', {2, 4, 4, 1, 2^24, 2^24, 2, 0, 65}), plugin_error(P, 'Not enough memory.'), ...
               'huge grid');
  % A tensor table of 82^2 * 2^24 (about 2^37) entries, likewise.
  expect_error(@() P.call('init_guru', {2, 2, 2, 2^24, 1000, 1000, 40, 32, 65}), ...
               plugin_error(P, 'Not enough memory.'), 'huge tensor table');
  next = P.call('init_1d', 3, 1);
  assert(next, h + 1);
  P.call('finalize', next);
  P.call('finalize', h);
end

function node_edges(P)
  % The interval is closed: 0.5 and -0.0 are nodes; a complex array gives its
  % real parts; f may have any shape with M elements.
  h = P.call('init_1d', 5, 4);
  x = [0.5 -0 0.25 0.125];
  P.call('set_x', h, x + 0.5i);
  assert(isequal(P.call('get_x', h), [0.5 0 0.25 0.125]));
  P.call('set_f', h, [1 2 3 4]);
  assert(isequal(P.call('get_f', h), [1; 2; 3; 4]));
  g = (1:P.count(5))';
  P.call('set_f_hat', h, g);
  P.call('trafo', h);
  % m = 8 with the default grid: window error below 1e-12 (see transform_road).
  check_close(P.call('get_f', h), octave_matrix(P, 5, real(x)) * g, 1e-12, [P.name ' edge nodes']);
  P.call('finalize', h);
  % A fresh plan holds zeros and its window tables fit those nodes, so the
  % transforms run before the first set_x.
  h = P.call('init_guru', {2, 5, 4, 3, 12, 12, 4, 32, 65});
  assert(isequal(P.call('get_x', h), zeros(2, 3)));
  assert(isequal(P.call('get_f', h), zeros(3, 1)));
  assert(isequal(P.call('get_f_hat', h), zeros(prod(P.count([5 4])), 1)));
  P.call('set_f_hat', h, ones(prod(P.count([5 4])), 1));
  P.call('trafo', h);
  P.call('trafo_direct', h);
  expected = P.call('get_f', h);
  P.call('trafo', h);
  % m = 4 on grids of 12: window error below 1e-7 (measured 3e-8 at random
  % nodes); the sine sums at node 0 vanish, hence the absolute floor.
  assert(norm(P.call('get_f', h) - expected, inf) <= 1e-6 * max(1, norm(expected, inf)));
  P.call('finalize', h);
  % The sine plan of N = 1 has no coefficients; its sums are empty.
  if ! P.cosine
    h = P.call('init_1d', 1, 3);
    assert(size(P.call('get_f_hat', h)), [0 1]);
    P.call('set_f_hat', h, zeros(0, 1));
    P.call('set_f', h, [1 2 3]);
    P.call('trafo', h);
    assert(isequal(P.call('get_f', h), zeros(3, 1)));
    P.call('adjoint', h);
    P.call('finalize', h);
  end
end

function display_output(P)
  unload_plugin(P.name);
  h = P.call('init_1d', 10, 5);
  assert(h, 0);
  pointer = '0x[0-9a-f]+';
  expected = {'Plan 0', ['  pointer: ' pointer], '        d: 1', ...
              sprintf('  N_total: %d', P.count(10)), '  M_total: 5', ['        x: ' pointer], ...
              ['        f: ' pointer], ['    f_hat: ' pointer], '    flags: 2001'};
  check_lines(evalc('P.call(''display'', h)'), expected);
  h2 = P.call('init_2d', 4, 6, 3);
  check_lines(evalc('P.call(''display'', h2)'), ...
              [{'Plan 1'}, expected(2), {'        d: 2', sprintf('  N_total: %d', prod(P.count([4 6]))), ...
               '  M_total: 3'}, expected(6:8), {'    flags: 3537'}]);
  h3 = P.call('init_guru', {2, 8, 8, 100, 18, 18, 8, 16, 65});
  check_lines(evalc('P.call(''display'', h3)'), ...
              [{'Plan 2'}, expected(2), {'        d: 2', sprintf('  N_total: %d', prod(P.count([8 8]))), ...
               '  M_total: 100'}, expected(6:8), {'    flags: 1488'}]);
  % The handle is printed before it is checked.
  message = '';
  output = evalc('try, P.call(''display'', 7); catch err, message = err.message; end');
  assert(strtrim(output), 'Plan 7');
  assert(message, plugin_error(P, 'Plan was not initialized or has already been finalized'));
  for k = [h h2 h3]
    P.call('finalize', k);
  end
end

function thread_commands(P)
  original = P.call('get_num_threads');
  assert(P.call('has_threads_enabled'), 1);
  % get_num_threads ignores further arguments.
  assert(P.call('get_num_threads', 1, 'a'), original);
  other = original + 1;
  assert(count_warnings(@() P.call('set_num_threads', other)), 0);
  assert(P.call('get_num_threads'), other);
  h = P.call('init_1d', 4, 2);
  assert(count_warnings(@() P.call('set_num_threads', other)), 0);
  lastwarn('');
  assert(count_warnings(@() P.call('set_num_threads', original)), 1);
  [message, id] = lastwarn();
  assert(id, 'kivf:set_num_threads:plansAllocated');
  assert(message, plugin_error(P, ['At least one plan is allocated. New number of threads may not affect ' ...
                                   'the FFT step of any allocated plans.']));
  assert(P.call('get_num_threads'), original);
  P.call('finalize', h);
end

function exit_cleanup(P)
  rand('seed', 2);
  for k = 1:3
    h = P.call('init_guru', {2, 6, 6, 5, 12, 12, 4, 2 ^ (k + 2), 65});
    P.call('set_x', h, rand(2, 5) / 2);
  end
  assert(mislocked(P.name));
  % The exit clean-up releases the three plans and the table; the next call
  % starts up again and finds an empty table.
  unload_plugin(P.name);
  h = P.call('init_2d', 6, 7, 20);
  assert(h, 0);
  assert(mislocked(P.name));
  x = rand(2, 20) / 2;
  check_plan(P, h, [6 7], x, [P.name ' after restart'], 1e-12);
  % Left live on purpose: Octave's exit runs the clean-up once more.
end
