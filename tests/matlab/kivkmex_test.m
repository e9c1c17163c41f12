function kivkmex_test()
  % The summation plug-in driven as a user drives it.
  plan_table();
  summation_road();
  node_sets_are_reused_and_rebuilt();
  command_errors();
  integer_arguments();
  plans_that_would_give_garbage();
  failed_commands_leave_the_plan_as_it_was();
  ball_warning();
  display_output();
  far_field_coefficients();
  thread_commands();
  exit_cleanup();
end

function m = kivk_error(message)
  % Octave puts the plug-in's name before every message it raises or warns.
  m = ['kivkmex: ' message];
end

function [x, y, alpha] = nodes_in_ball(N, M, d, eps_B)
  % Sources and targets inside the ball of radius 1/4 - eps_B/2, where the
  % regularised kernel equals the kernel for every pair.
  radius = 0.25 - eps_B / 2;
  x = points(N, d) * radius;
  y = points(M, d) * radius;
  alpha = rand(N, 1) - 0.5 + 1i * (rand(N, 1) - 0.5);
end

function z = points(count, d)
  % Uniform in the unit ball, by rejection from the cube.
  z = zeros(0, d);
  while rows(z) < count
    candidates = 2 * rand(count, d) - 1;
    z = [z; candidates(sum(candidates .^ 2, 2) < 0.98, :)];
  end
  z = z(1:count, :);
end

function f = octave_sum(kernel, x, y, alpha)
  % f_j = sum_k alpha_k K(y_j - x_k): the signed difference in one dimension,
  % the distance in more.
  if columns(x) == 1
    z = y - x.';
  else
    z = sqrt(sum((permute(y, [1 3 2]) - permute(x, [3 1 2])) .^ 2, 3));
  end
  f = kernel(z) * alpha;
end

function h = make_plan(d, kernel, c, flags, n, p, eps_I, eps_B)
  h = kivkmex('init', d, kernel, c, flags, n, p, eps_I, eps_B);
end

% ---------------------------------------------------------------------------

function plan_table()
  unload_plugin('kivkmex');
  handles = zeros(1, 11);
  for k = 1:11
    handles(k) = make_plan(2, 'gaussian', 0.1, 0, 8, 3, 1/16, 1/16);
  end
  % Ten slots at first; the eleventh live plan grows the table to twenty.
  assert(handles, 0:10);
  kivkmex('finalize', 3);
  assert(make_plan(2, 'gaussian', 0.1, 0, 8, 3, 1/16, 1/16), 3);
  kivkmex('finalize', 5);
  invalid = {-1, 20, 19, 5};
  for k = 1:numel(invalid)
    expect_error(@() kivkmex('get_N_total', invalid{k}), ...
                 kivk_error('Plan was not initialized or has already been finalized'), ...
                 sprintf('invalid handle case %d', k));
  end
  for h = [0:4 6:10]
    kivkmex('finalize', h);
  end
end

function summation_road()
  % One summation from init to get_f, against the exact sum and against the
  % sum formed here, in one to three dimensions with the kd-tree (flags 0),
  % the box grid (flags 2) and the kd-tree with K_R evaluated directly (1).
  rand('seed', 20240611);
  kernels = {'one_over_x', @(z) (abs(z) >= eps) ./ z;
             'logarithm', @(z) (abs(z) >= eps) .* log(abs(z) + (abs(z) < eps));
             'one_over_modulus', @(z) (abs(z) >= eps) ./ (abs(z) + (abs(z) < eps))};
  % n = 64, m = 4, p = 4, eps_I = 1/16: the far field and the near-field
  % regularisation together are good to about 4e-7 in one dimension and 1e-4
  % in two and three (measured); a missing or misplaced near-field pair costs
  % far more.
  bounds = [1e-5, 1e-3, 1e-3];
  n = 64; eps_I = 1/16; eps_B = 1/16;
  for d = 1:3
    [x, y, alpha] = nodes_in_ball(300, 200, d, eps_B);
    expected = octave_sum(kernels{d, 2}, x, y, alpha);
    for flags = [0 2 1]
      context = sprintf('d = %d, flags = %d', d, flags);
      h = make_plan(d, kernels{d, 1}, 0, flags, n, 4, eps_I, eps_B);
      kivkmex('set_x', h, x, 2 * n, 4);
      kivkmex('set_alpha', h, alpha);
      kivkmex('set_y', h, y, 2 * n, 4);
      kivkmex('trafo', h);
      fast = kivkmex('get_f', h);
      kivkmex('trafo_direct', h);
      exact = kivkmex('get_f', h);
      % The exact sum differs from the one formed here by rounding only.
      check_close(exact, expected, 1e-12, [context ', exact']);
      check_close(fast, exact, bounds(d), [context ', fast']);
      % The nodes and coefficients come back in the caller's order, whatever
      % order the search structure keeps them in.
      assert(isequal(kivkmex('get_x', h), x), [context ', get_x']);
      assert(isequal(kivkmex('get_alpha', h), alpha), [context ', get_alpha']);
      assert(isequal(kivkmex('get_y', h), y), [context ', get_y']);
      assert(kivkmex('get_N_total', h), 300);
      % New coefficients reach the near field too (the box grid keeps copies).
      kivkmex('set_alpha', h, real(alpha));
      kivkmex('trafo', h);
      check_close(kivkmex('get_f', h), octave_sum(kernels{d, 2}, x, y, real(alpha)), bounds(d), ...
                  [context ', real coefficients']);
      kivkmex('finalize', h);
    end
  end
end

function node_sets_are_reused_and_rebuilt()
  rand('seed', 11);
  K = @(z) 1 ./ sqrt(z .^ 2 + 0.01);
  h = make_plan(2, 'inverse_multiquadric', 0.1, 0, 64, 4, 1/16, 1/16);
  [x, y, alpha] = nodes_in_ball(100, 80, 2, 1/16);
  kivkmex('set_x', h, x, 128, 4);
  % A new source stage starts with zero coefficients, a new target stage with
  % a zero result.
  assert(isequal(kivkmex('get_alpha', h), zeros(100, 1)));
  kivkmex('set_y', h, y, 128, 4);
  assert(isequal(kivkmex('get_f', h), zeros(80, 1)));
  kivkmex('set_alpha', h, alpha);
  % Same sizes: the stage stays and keeps each coefficient with its source.
  [x2, y2] = nodes_in_ball(100, 80, 2, 1/16);
  kivkmex('set_x', h, x2, 128, 4);
  kivkmex('set_y', h, y2, 128, 4);
  assert(isequal(kivkmex('get_alpha', h), alpha));
  kivkmex('trafo', h);
  % n = 64 for this smooth kernel: measured 2e-6.
  check_close(kivkmex('get_f', h), octave_sum(K, x2, y2, alpha), 1e-4, 'reused stages');
  % Other sizes: the stages are built again.
  [x3, y3, alpha3] = nodes_in_ball(150, 40, 2, 1/16);
  kivkmex('set_x', h, x3, 130, 3);
  kivkmex('set_alpha', h, alpha3);
  kivkmex('set_y', h, y3, 128, 5);
  assert(kivkmex('get_N_total', h), 150);
  kivkmex('trafo', h);
  check_close(kivkmex('get_f', h), octave_sum(K, x3, y3, alpha3), 1e-4, 'rebuilt stages');
  % The interval is half open: -0.5 is a node (outside the ball, so with the
  % ball warning), 0.5 is not (see command_errors).
  assert(count_warnings(@() kivkmex('set_x', h, [-0.5 0; x3(2:end, :)], 130, 3)), 1);
  kivkmex('finalize', h);
end

function command_errors()
  rand('seed', 5);
  [x, y, alpha] = nodes_in_ball(40, 30, 2, 1/16);
  P = make_plan(2, 'gaussian', 0.1, 0, 32, 4, 1/16, 1/16);   % both node sets
  kivkmex('set_x', P, x, 64, 4);
  kivkmex('set_alpha', P, alpha);
  kivkmex('set_y', P, y, 64, 4);
  Q = make_plan(2, 'gaussian', 0.1, 0, 32, 4, 1/16, 1/16);   % no node set
  S = make_plan(2, 'gaussian', 0.1, 0, 32, 4, 1/16, 1/16);   % sources only
  kivkmex('set_x', S, x, 64, 4);
  T = make_plan(2, 'gaussian', 0.1, 0, 32, 4, 1/16, 1/16);   % targets only
  kivkmex('set_y', T, y, 64, 4);
  F = make_plan(2, 'gaussian', 0.1, 0, 32, 4, 1/16, 1/16);   % finalised
  kivkmex('finalize', F);
  kivkmex('trafo', P);
  before = kivkmex('get_f', P);

  init = {'init', 2, 'gaussian', 0.1, 0, 32, 4, 1/16, 1/16};
  with = @(c, k, v) [c(1:k), {v}, c(k + 2:end)];   % argument k replaced by v
  bad_x = x; bad_x(end, 2) = 0.5;
  nan_x = x; nan_x(7, 1) = NaN;
  bad_y = y; bad_y(3, 1) = -0.6;
  gone = 'Plan was not initialized or has already been finalized';
  cases = {
    {}, 'At least one input required.';
    {3}, 'First argument must be a string.';
    {'Init'}, 'kivk: Unknown command.';
    {repmat('a', 1, 39)}, 'kivk: Unknown command.';
    {repmat('a', 1, 40)}, 'Could not get command string.';
    {['trafo' char(0)], P}, 'kivk: Unknown command.';
    {['trafo' char(0) 'x'], P}, 'kivk: Unknown command.';
    % init
    {'init', 2}, 'Wrong number of arguments for init.';
    [init, {0}], 'Wrong number of arguments for init.';
    with(init, 1, [2 2]), 'kivk init: Input argument d must be a scalar.';
    with(init, 1, 0), 'kivk init: Input argument d must be positive.';
    with(init, 1, 0.9), 'kivk init: Input argument d must be positive.';
    with(init, 2, 3), 'Could not get kernel string.';
    with(init, 2, repmat('a', 1, 40)), 'Could not get kernel string.';
    with(init, 2, 'Gaussian'), 'kivk: Unknown kernel function.';
    with(init, 2, ['gaussian' char(0)]), 'kivk: Unknown kernel function.';
    with(init, 2, ['gaussian' char(0) 'x']), 'kivk: Unknown kernel function.';
    with(init, 3, 'c'), 'kivk init: Input argument c must be a scalar.';
    with(init, 4, 1i), 'kivk init: Input argument flags must be a scalar.';
    with(init, 4, -1), 'kivk init: Input argument flags must be non-negative.';
    with(init, 5, {}), 'kivk init: Input argument n must be a scalar.';
    with(init, 5, 0), 'kivk init: Input argument n must be an even, positive integer.';
    with(init, 5, 7), 'kivk init: Input argument n must be an even, positive integer.';
    with(with(init, 1, 3), 5, 2^20), 'kivk init: Input argument n is too large.';
    with(init, 6, int8(4)), 'kivk init: Input argument p must be a scalar.';
    with(init, 6, 0), 'kivk init: Input argument p must be positive.';
    with(with(init, 1, 1), 6, 30000), 'kivk init: Input argument p is too large.';
    with(init, 6, 40000), 'kivk init: Input argument p is too large.';
    with(init, 7, 'a'), 'kivk init: Input argument eps_I must be a scalar.';
    with(init, 8, []), 'kivk init: Input argument eps_B must be a scalar.';
    % set_x
    {'set_x', P, x, 64}, 'Wrong number of arguments for set_x.';
    {'set_x', [P P], x, 64, 4}, 'kivk set_x: Input argument plan must be a scalar.';
    {'set_x', F, x, 64, 4}, gone;
    {'set_x', P, [x x(:, 1)], 64, 4}, 'Input argument x must be a matrix with d columns';
    {'set_x', P, single(x), 64, 4}, 'Input argument x must be a matrix with d columns';
    {'set_x', P, sparse(x), 64, 4}, 'Input argument x must be a matrix with d columns';
    {'set_x', P, cat(3, x, x), 64, 4}, 'Input argument x must be a matrix with d columns';
    {'set_x', P, x, 'a', 4}, 'kivk set_x: Input argument nn_oversampled must be a scalar.';
    {'set_x', P, x, 0, 4}, 'kivk set_x: Input argument nn_oversampled must be positive.';
    {'set_x', P, x, 32, 4}, 'kivk set_x: Input argument nn_oversampled must be greater than n.';
    {'set_x', P, x, 2^31 - 1, 4}, 'kivk set_x: Input argument nn_oversampled is too large.';
    {'set_x', P, x, 64, []}, 'kivk set_x: Input argument m must be a scalar.';
    {'set_x', P, x, 64, 0}, 'kivk set_x: Input argument m must be positive.';
    {'set_x', P, bad_x, 64, 4}, 'x must be in interval [-0.5,0.5)';
    {'set_x', P, nan_x, 64, 4}, 'x must be in interval [-0.5,0.5)';
    % set_alpha
    {'set_alpha', P}, 'Wrong number of arguments for set_alpha.';
    {'set_alpha', 'P', alpha}, 'kivk set_x_alpha: Input argument plan must be a scalar.';
    {'set_alpha', F, alpha}, gone;
    {'set_alpha', Q, alpha}, 'You have to set x before you set alpha.';
    {'set_alpha', P, alpha.'}, 'Input argument alpha must be an N x 1 array';
    {'set_alpha', P, alpha(2:end)}, 'Input argument alpha must be an N x 1 array';
    {'set_alpha', P, sparse(alpha)}, 'Input argument alpha must be an N x 1 array';
    {'set_alpha', P, single(alpha)}, 'Input argument alpha must be an N x 1 array';
    % set_y
    {'set_y', P, y, 64, 4, 0}, 'Wrong number of arguments for set_y.';
    {'set_y', 1 + 1i, y, 64, 4}, 'kivk set_y: Input argument plan must be a scalar.';
    {'set_y', P, y(:, 1), 64, 4}, 'kivk set_y: Input argument y must be an M x d double array';
    {'set_y', P, sparse(y), 64, 4}, 'kivk set_y: Input argument y must be an M x d double array';
    {'set_y', P, y, [64 64], 4}, 'kivk set_y: Input argument nn_oversampled must be a scalar.';
    {'set_y', P, y, -64, 4}, 'kivk set_y: Input argument nn_oversampled must be positive.';
    {'set_y', P, y, 30, 4}, 'kivk set_y: Input argument nn_oversampled must be greater than n.';
    {'set_y', P, y, 64, true}, 'kivk set_y: Input argument m must be a scalar.';
    {'set_y', P, y, 64, -1}, 'kivk set_y: Input argument m must be positive.';
    {'set_y', P, bad_y, 64, 4}, 'y must be in interval [-0.5,0.5)';
    % the sums and their result
    {'trafo_direct'}, 'Wrong number of arguments for trafo_direct.';
    {'trafo_direct', {}}, 'kivk trafo_direct: Input argument plan must be a scalar.';
    {'trafo_direct', Q}, 'Required to set source and target nodes first';
    {'trafo', P, P}, 'Wrong number of arguments for trafo.';
    {'trafo', []}, 'kivk trafo: Input argument plan must be a scalar.';
    {'trafo', F}, gone;
    {'trafo', Q}, 'Required to set source and target nodes first';
    {'trafo', S}, 'Required to set target nodes first';
    {'trafo', T}, 'Required to set source nodes first';
    {'get_f'}, 'Wrong number of arguments for get_f.';
    {'get_f', 'a'}, 'kivk get_f: Input argument plan must be a scalar.';
    {'get_f', S}, 'Required to set target nodes first';
    {'finalize'}, 'Wrong number of arguments for finalize.';
    {'finalize', [1 2]}, 'kivk finalize: Input argument plan must be a scalar.';
    {'finalize', F}, gone;
    % getters
    {'get_x'}, 'Wrong number of arguments for get_x.';
    {'get_x', 'a'}, 'kivk: Input argument plan must be a scalar.';
    {'get_x', T}, 'Required to set source nodes first';
    {'get_alpha', Q, Q}, 'Wrong number of arguments for get_alpha.';
    {'get_alpha', T}, 'Required to set source nodes first';
    {'get_y'}, 'Wrong number of arguments for get_y.';
    {'get_y', S}, 'Required to set target nodes first';
    {'get_b'}, 'Wrong number of arguments for get_b.';
    {'get_b', F}, gone;
    {'get_N_total'}, 'Wrong number of arguments for get_N_total.';
    {'get_N_total', [0 1]}, 'kivk: Input argument plan must be a scalar.';
    {'display'}, 'Wrong number of arguments for display.';
    {'display', 0.5i}, 'kivk: Input argument plan must be a scalar.';
    % threads
    {'set_num_threads'}, 'Wrong number of arguments for set_num_threads.';
    {'set_num_threads', 'a'}, 'Input argument nthreads must be a scalar.';
    {'set_num_threads', 0}, 'Number of threads must be at least 1.';
    {'set_num_threads', NaN}, 'Input argument nthreads must be a scalar.';
    {'set_num_threads', Inf}, 'Number of threads must be at most 4096.';
    {'set_num_threads', 1e300}, 'Number of threads must be at most 4096.';
    {'set_num_threads', 4097}, 'Number of threads must be at most 4096.';
  };
  for k = 1:rows(cases)
    args = cases{k, 1};
    expect_error(@() kivkmex(args{:}), kivk_error(cases{k, 2}), sprintf('error case %d', k));
  end
  % None of the refused commands changed a plan.
  assert(isequal(kivkmex('get_x', P), x));
  assert(isequal(kivkmex('get_alpha', P), alpha));
  assert(isequal(kivkmex('get_y', P), y));
  kivkmex('trafo', P);
  assert(isequal(kivkmex('get_f', P), before));
  for h = [P Q S T]
    kivkmex('finalize', h);
  end
end

function integer_arguments()
  % Handles, sizes, cut-offs and flag words are truncated toward zero and
  % saturated at the 32-bit limits: 2.9 is handle 2, -0.9 reads as 0, 1e10 as
  % the largest value.  Only NaN is refused, which would otherwise select
  % plan 0.
  unload_plugin('kivkmex');
  rand('seed', 6);
  [x, y] = nodes_in_ball(20, 10, 2, 1/16);
  init = {'init', 2, 'gaussian', 0.1, 0, 16, 3, 1/16, 1/16};
  with = @(c, k, v) [c(1:k), {v}, c(k + 2:end)];   % argument k replaced by v
  % d = 2, flags 0, n = 16 and p = 3 from fractions; nn_oversampled = 32 and
  % m = 4 likewise.
  H = kivkmex(with(with(with(with(init, 1, 2.9), 4, 0.5), 5, 16.9), 6, 3.99){:});
  assert(H, 0);
  assert(size(kivkmex('get_b', H)), [16 16]);
  kivkmex('set_x', H, x, 32.7, 4.2);
  assert(isequal(kivkmex('get_x', -0.9), x));
  assert(kivkmex('get_N_total', 0.99), 20);
  cases = {
    {'finalize', NaN}, 'kivk finalize: Input argument plan must be a scalar.';
    {'get_N_total', NaN}, 'kivk: Input argument plan must be a scalar.';
    {'set_y', NaN, y, 32, 4}, 'kivk set_y: Input argument plan must be a scalar.';
    {'get_N_total', 2^40}, 'Plan was not initialized or has already been finalized';
    {'get_N_total', -Inf}, 'Plan was not initialized or has already been finalized';
    {'get_N_total', 1.5}, 'Plan was not initialized or has already been finalized';
    with(init, 1, NaN), 'kivk init: Input argument d must be a scalar.';
    with(init, 1, 0.9), 'kivk init: Input argument d must be positive.';
    with(init, 1, Inf), 'kivk init: Input argument n is too large.';
    with(init, 4, NaN), 'kivk init: Input argument flags must be a scalar.';
    with(init, 4, -1.5), 'kivk init: Input argument flags must be non-negative.';
    with(init, 5, NaN), 'kivk init: Input argument n must be a scalar.';
    with(init, 5, 17.5), 'kivk init: Input argument n must be an even, positive integer.';
    with(init, 5, Inf), 'kivk init: Input argument n must be an even, positive integer.';
    with(init, 6, NaN), 'kivk init: Input argument p must be a scalar.';
    with(init, 6, 0.9), 'kivk init: Input argument p must be positive.';
    with(init, 6, 1e10), 'kivk init: Input argument p is too large.';
    {'set_x', H, x, NaN, 4}, 'kivk set_x: Input argument nn_oversampled must be a scalar.';
    {'set_x', H, x, 16.9, 4}, 'kivk set_x: Input argument nn_oversampled must be greater than n.';
    {'set_x', H, x, 1e300, 4}, 'kivk set_x: Input argument nn_oversampled is too large.';
    {'set_x', H, x, 32, NaN}, 'kivk set_x: Input argument m must be a scalar.';
    {'set_x', H, x, 32, 0.9}, 'kivk set_x: Input argument m must be positive.';
    {'set_y', H, y, NaN, 4}, 'kivk set_y: Input argument nn_oversampled must be a scalar.';
    {'set_y', H, y, -0.5, 4}, 'kivk set_y: Input argument nn_oversampled must be positive.';
    {'set_y', H, y, 32, NaN}, 'kivk set_y: Input argument m must be a scalar.';
    {'set_y', H, y, 32, -Inf}, 'kivk set_y: Input argument m must be positive.';
  };
  for k = 1:rows(cases)
    args = cases{k, 1};
    expect_error(@() kivkmex(args{:}), kivk_error(cases{k, 2}), sprintf('integer case %d', k));
  end
  % Plan 0 is still there with its sources, and no refused init took a slot.
  assert(isequal(kivkmex('get_x', 0), x));
  next = make_plan(1, 'gaussian', 0.1, 0, 8, 3, 1/16, 1/16);
  assert(next, 1);
  kivkmex('finalize', next + 0.9);
  kivkmex('finalize', H + 0.5);
  expect_error(@() kivkmex('finalize', 0), kivk_error('Plan was not initialized or has already been finalized'), ...
               'finalize(0.5) released plan 0');
end

function plans_that_would_give_garbage()
  % Parameters with which every sum would be NaN or far off are refused:
  % non-finite kernel and regularisation parameters, the box grid beyond
  % three dimensions, too many Taylor terms, and a window whose coefficients
  % span more than 2^52 or leave the double range where the transforms take
  % their fast path.  Their neighbours are taken.
  rand('seed', 12);
  init = {'init', 2, 'multiquadric', 0.3, 0, 16, 3, 1/8, 1/16};
  with = @(c, k, v) [c(1:k), {v}, c(k + 2:end)];   % argument k replaced by v
  cases = {
    with(init, 3, NaN), 'kivk init: Input argument c must be finite.';
    with(init, 3, -Inf), 'kivk init: Input argument c must be finite.';
    with(init, 7, NaN), 'kivk init: Input argument eps_I must be finite.';
    with(init, 7, Inf), 'kivk init: Input argument eps_I must be finite.';
    with(init, 8, NaN), 'kivk init: Input argument eps_B must be finite.';
    with(init, 8, -Inf), 'kivk init: Input argument eps_B must be finite.';
    with(with(init, 1, 4), 4, 2), 'kivk init: Input argument flags selects the box grid, which serves d <= 3 only.';
    with(with(init, 1, 5), 4, 3), 'kivk init: Input argument flags selects the box grid, which serves d <= 3 only.';
  };
  for k = 1:rows(cases)
    expect_error(@() kivkmex(cases{k, 1}{:}), kivk_error(cases{k, 2}), sprintf('garbage init case %d', k));
  end
  % Four dimensions with the kd-tree, and the box grid in three, are taken:
  % n = 8 and p = 3 resolve this multiquadric to a few 1e-2 (measured 4.8e-2
  % in four dimensions), far from the NaN of a missing box grid.
  K = @(z) sqrt(z .^ 2 + 0.09);
  for d_flags = [4 0; 3 2]'
    [x, y, alpha] = nodes_in_ball(30, 20, d_flags(1), 1/16);
    h = make_plan(d_flags(1), 'multiquadric', 0.3, d_flags(2), 8, 3, 1/8, 1/16);
    kivkmex('set_x', h, x, 16, 3);
    kivkmex('set_alpha', h, alpha);
    kivkmex('set_y', h, y, 16, 3);
    kivkmex('trafo', h);
    check_close(kivkmex('get_f', h), octave_sum(K, x, y, alpha), 1e-1, sprintf('d = %d', d_flags(1)));
    kivkmex('finalize', h);
  end
  % The window: n = 64 on a grid of 66 points leaves m = 12 (coefficients
  % spanning e^26) and refuses m = 20 (e^43, errors measured at 5 times the
  % result); m = 32 makes the grid too small for the window, and the
  % transforms compute the exact sums.
  [x, y, alpha] = nodes_in_ball(40, 30, 1, 1/16);
  h = make_plan(1, 'multiquadric', 0.3, 0, 64, 4, 1/16, 1/16);
  expect_error(@() kivkmex('set_x', h, x, 66, 20), ...
               kivk_error('kivk set_x: Input argument m is too large for n and nn_oversampled.'), 'source window');
  expect_error(@() kivkmex('set_y', h, y, 66, 20), ...
               kivk_error('kivk set_y: Input argument m is too large for n and nn_oversampled.'), 'target window');
  for m = [12 32]
    kivkmex('set_x', h, x, 66, m);
    kivkmex('set_alpha', h, alpha);
    kivkmex('set_y', h, y, 66, m);
    kivkmex('trafo', h);
    % n = 64, p = 4: the regularisation's error, measured 2e-7.
    check_close(kivkmex('get_f', h), octave_sum(K, x, y, alpha), 1e-5, sprintf('m = %d', m));
  end
  kivkmex('finalize', h);
  % A window harmless in one dimension can take the transforms out of the
  % double range in two, where its values and coefficients multiply: n = 100
  % on grids of 800 points takes m = 56 and refuses m = 57 (m = 99 gave NaN
  % everywhere).  At the edge the result is the regularisation's (n = 100,
  % p = 4: measured 5.9e-6).
  [x, y, alpha] = nodes_in_ball(40, 30, 2, 1/16);
  h = make_plan(2, 'multiquadric', 0.3, 0, 100, 4, 1/16, 1/16);
  for m = [57 99]
    expect_error(@() kivkmex('set_x', h, x, 800, m), ...
                 kivk_error('kivk set_x: Input argument m is too large for n and nn_oversampled.'), ...
                 sprintf('source window over two dimensions, m = %d', m));
    expect_error(@() kivkmex('set_y', h, y, 800, m), ...
                 kivk_error('kivk set_y: Input argument m is too large for n and nn_oversampled.'), ...
                 sprintf('target window over two dimensions, m = %d', m));
  end
  kivkmex('set_x', h, x, 800, 56);
  kivkmex('set_alpha', h, alpha);
  kivkmex('set_y', h, y, 800, 56);
  kivkmex('trafo', h);
  check_close(kivkmex('get_f', h), octave_sum(K, x, y, alpha), 1e-4, 'window at its edge');
  kivkmex('finalize', h);
  % The regularisation forms binomials up to 2p-2 from factorials, which
  % overflow beyond 170!: p = 87 made every value NaN, and a huge p never
  % ended.  Without inner and boundary zones p is not used.
  for eps = [1/16 0; 0 1/16]
    expect_error(@() make_plan(1, 'multiquadric', 0.3, 0, 64, 87, eps(1), eps(2)), ...
                 kivk_error('kivk init: Input argument p is too large.'), sprintf('p = 87, eps_I = %g', eps(1)));
  end
  [x, y, alpha] = nodes_in_ball(40, 30, 1, 1/16);
  for p = [86 2^31 - 1]
    h = make_plan(1, 'multiquadric', 0.3, 0, 64, p, 0, 1/16 * (p < 87));
    kivkmex('set_x', h, x, 128, 8);
    kivkmex('set_alpha', h, alpha);
    kivkmex('set_y', h, y, 128, 8);
    kivkmex('trafo', h);
    % The boundary polynomial of degree 171 (measured 1.9e-4), or none.
    check_close(kivkmex('get_f', h), octave_sum(K, x, y, alpha), 1e-3, sprintf('p = %d', p));
    kivkmex('finalize', h);
  end
end

function failed_commands_leave_the_plan_as_it_was()
  rand('seed', 3);
  [x, y, alpha] = nodes_in_ball(60, 50, 3, 1/16);
  h = make_plan(3, 'one_over_modulus', 0, 0, 16, 3, 1/8, 1/16);
  kivkmex('set_x', h, x, 32, 4);
  kivkmex('set_alpha', h, alpha);
  kivkmex('set_y', h, y, 32, 4);
  kivkmex('trafo', h);
  before = kivkmex('get_f', h);
  % A node outside the interval in the last row, after rows that the plan
  % would otherwise have taken.
  [x2, y2] = nodes_in_ball(60, 50, 3, 1/16);
  x2(end, 3) = 0.5;
  y2(end, 1) = 0.75;
  expect_error(@() kivkmex('set_x', h, x2, 32, 4), kivk_error('x must be in interval [-0.5,0.5)'), 'x range');
  expect_error(@() kivkmex('set_y', h, y2, 32, 4), kivk_error('y must be in interval [-0.5,0.5)'), 'y range');
  % Other sizes, with a grid of 2^48 points that no machine can hold: the
  % stage is built aside and dropped.
  expect_error(@() kivkmex('set_x', h, x2(1:10, :) / 2, 65536, 4), kivk_error('Not enough memory.'), ...
               'source grid');
  expect_error(@() kivkmex('set_y', h, y2(1:10, :) / 2, 65536, 4), kivk_error('Not enough memory.'), ...
               'target grid');
  assert(isequal(kivkmex('get_x', h), x));
  assert(isequal(kivkmex('get_alpha', h), alpha));
  assert(isequal(kivkmex('get_y', h), y));
  kivkmex('trafo', h);
  assert(isequal(kivkmex('get_f', h), before));
  % An init whose kernel grid (2^48 coefficients) cannot be allocated leaves
  % its slot empty.
  expect_error(@() make_plan(3, 'gaussian', 0.1, 0, 65536, 3, 1/16, 1/16), kivk_error('Not enough memory.'), ...
               'kernel grid');
  next = make_plan(1, 'gaussian', 0.1, 0, 8, 3, 1/16, 1/16);
  assert(next, h + 1);
  kivkmex('finalize', next);
  kivkmex('finalize', h);
end

function ball_warning()
  rand('seed', 9);
  state = warning('query', 'kivk:nodesOutsideBall');
  % eps_B = 0: the ball has radius 1/4; (0.2, 0.2) lies outside (norm 0.283).
  h = make_plan(2, 'gaussian', 0.1, 0, 16, 3, 1/16, 0);
  x = [repmat([0.2 0.2], 5, 1); 0.1 * (rand(20, 2) - 0.5)];
  lastwarn('');
  assert(count_warnings(@() kivkmex('set_x', h, x, 32, 4)), 1);
  [message, id] = lastwarn();
  assert(id, 'kivk:nodesOutsideBall');
  assert(message, kivk_error(sprintf('x must be in ball with radius 1/4-eps_B/2.\nThis may cause wrong results or crashes!!')));
  assert(count_warnings(@() kivkmex('set_y', h, x, 32, 4)), 1);
  [message, id] = lastwarn();
  assert(id, 'kivk:nodesOutsideBall');
  assert(message, kivk_error(sprintf('y must be in ball with radius 1/4-eps_B/2.\nThis may cause wrong results or crashes!!')));
  % Nodes inside the ball: no warning.
  assert(count_warnings(@() kivkmex('set_x', h, x(6:end, :), 32, 4)), 0);
  % A warning made an error comes after the plan is complete: the new nodes
  % are in place and can be summed.
  warning('error', 'kivk:nodesOutsideBall');
  unwind_protect
    expect_error(@() kivkmex('set_x', h, x, 32, 4), ...
                 kivk_error(sprintf('x must be in ball with radius 1/4-eps_B/2.\nThis may cause wrong results or crashes!!')), ...
                 'warning as error');
  unwind_protect_cleanup
    warning(state.state, 'kivk:nodesOutsideBall');
  end_unwind_protect
  assert(isequal(kivkmex('get_x', h), x));
  alpha = (1:25)';
  kivkmex('set_alpha', h, alpha);
  kivkmex('trafo_direct', h);
  check_close(kivkmex('get_f', h), octave_sum(@(z) exp(-z .^ 2 / 0.01), x, x, alpha), 1e-12, 'after warning');
  kivkmex('finalize', h);
end

function display_output()
  h = make_plan(2, 'multiquadric', 0.25, 0, 16, 3, 0.125, 0.0625);
  pointer = '(0x[0-9a-f]+|\(nil\))';
  expected = {sprintf('Plan %d', h), ['  pointer: ' pointer], '        d: 2', '  N_total: 0', ...
              '  M_total: 0', '        n: 16', '        p: 3', '    eps_I: 0.125000', '    eps_B: 0.062500', ...
              '        x: \(nil\)', '        y: \(nil\)', '    alpha: \(nil\)', '        f: \(nil\)', ...
              ['   kernel: ' pointer], ['   _param: ' pointer], '  \*_param: 0.250000', '    flags: 4'};
  check_lines(evalc('kivkmex(''display'', h)'), expected);
  kivkmex('set_x', h, zeros(3, 2), 32, 4);
  expected{4} = '  N_total: 3';
  expected{10} = ['        x: ' pointer];
  expected{12} = ['    alpha: ' pointer];
  check_lines(evalc('kivkmex(''display'', h)'), expected);
  kivkmex('finalize', h);
  % The handle is checked before anything is printed.
  message = '';
  output = evalc('try, kivkmex(''display'', h); catch err, message = err.message; end');
  assert(output, '');
  assert(message, kivk_error('Plan was not initialized or has already been finalized'));
end

function far_field_coefficients()
  % get_b holds the Fourier coefficients b_l of K_R, l = -n/2 .. n/2-1, with
  % K_R(z) = sum_l b_l exp(-2 pi i l z); between the zones K_R is K.
  n = 64; c = 0.2;
  h = make_plan(1, 'gaussian', c, 0, n, 4, 1/16, 1/16);
  b = kivkmex('get_b', h);
  assert(size(b), [n 1]);
  z = [-0.3 -0.1 0.15 0.25];
  l = (-n/2:n/2 - 1)';
  % K_R has only p - 1 = 3 continuous derivatives at the boundary zone, so
  % its coefficients decay slowly: measured 1e-8 with n = 64.
  check_close(real(exp(-2i * pi * z' * l.') * b), exp(-z' .^ 2 / c ^ 2), 1e-7, 'far field');
  kivkmex('finalize', h);
  h = make_plan(3, 'gaussian', c, 0, 8, 3, 1/16, 1/16);
  assert(size(kivkmex('get_b', h)), [8 8 8]);
  kivkmex('finalize', h);
end

function thread_commands()
  original = kivkmex('get_num_threads');
  assert(kivkmex('has_threads_enabled'), 1);
  % get_num_threads ignores further arguments.
  assert(kivkmex('get_num_threads', 1, 'a'), original);
  other = original + 1;
  assert(count_warnings(@() kivkmex('set_num_threads', other)), 0);
  assert(kivkmex('get_num_threads'), other);
  h = make_plan(1, 'gaussian', 0.1, 0, 8, 3, 1/16, 1/16);
  assert(count_warnings(@() kivkmex('set_num_threads', other)), 0);
  lastwarn('');
  assert(count_warnings(@() kivkmex('set_num_threads', original)), 1);
  [message, id] = lastwarn();
  assert(id, 'kivf:set_num_threads:plansAllocated');
  assert(message, kivk_error(['At least one plan is allocated. New number of threads may not affect the ' ...
                              'FFT step of any allocated plans.']));
  assert(kivkmex('get_num_threads'), original);
  kivkmex('finalize', h);
end

function exit_cleanup()
  rand('seed', 2);
  [x, y, alpha] = nodes_in_ball(30, 20, 2, 1/16);
  for k = 1:3
    h = make_plan(2, 'gaussian', 0.1, 2 * (k == 2), 16, 3, 1/16, 1/16);
    kivkmex('set_x', h, x, 32, 4);
    kivkmex('set_alpha', h, alpha);
    kivkmex('set_y', h, y, 32, 4);
  end
  assert(mislocked('kivkmex'));
  % The exit clean-up releases the three plans and the table; the next call
  % starts up again and finds an empty table.
  unload_plugin('kivkmex');
  h = make_plan(2, 'gaussian', 0.1, 0, 32, 3, 1/16, 1/16);
  assert(h, 0);
  assert(mislocked('kivkmex'));
  kivkmex('set_x', h, x, 64, 4);
  kivkmex('set_alpha', h, alpha);
  kivkmex('set_y', h, y, 64, 4);
  kivkmex('trafo', h);
  % n = 32 and p = 3 resolve the Gaussian of width 0.1 to about 1e-4 (measured).
  check_close(kivkmex('get_f', h), octave_sum(@(z) exp(-z .^ 2 / 0.01), x, y, alpha), 1e-3, 'after restart');
  % Left live on purpose: Octave's exit runs the clean-up once more.
end
