function gateway_probe_test()
  % The shared gateway routines and the plug-in frame, through a test plug-in.
  scalar_readers();
  size_readers();
  argument_count();
  allocation_hooks();
  frame_commands();
  failed_build_leaves_nothing();
  thread_count_check();
  exit_cleanup();
end

function p = probe_error(message)
  % Octave puts the plug-in's name before every message it raises.
  p = ['gateway_probe: ' message];
end

function scalar_readers()
  % Truncation toward zero to 32 bits, saturating at the limits.
  cases = {3, 3; -2, -2; 0, 0; -0, 0; 3.9, 3; -0.9, 0; 2.7, 2; -2.7, -2; 1e-300, 0; 1e10, 2147483647; ...
           -1e10, -2147483648; 2147483647.5, 2147483647; 2^31, 2147483647; -2^31 - 1, -2147483648; ...
           2^53 + 2, 2147483647; Inf, 2147483647; -Inf, -2147483648};
  for k = 1:rows(cases)
    got = gateway_probe('get_int', cases{k, 1});
    assert(got, cases{k, 2}, 0);
  end
  assert(gateway_probe('get_double', -2.75), -2.75, 0);
  % A complex 1-by-1, other classes, empty and non-scalar arrays all fail the
  % real scalar test.  NaN is refused as well: read as 0, it would select plan
  % 0 or pass as a size.
  refused = {1 + 2i, single(1), int32(1), true, 'a', [], [1 2], [1; 2], {1}};
  for k = 1:numel(refused)
    expect_error(@() gateway_probe('get_int', refused{k}), probe_error('value must be a scalar.'), ...
                 sprintf('get_int refused case %d', k));
    expect_error(@() gateway_probe('get_double', refused{k}), probe_error('value must be a scalar.'), ...
                 sprintf('get_double refused case %d', k));
  end
  expect_error(@() gateway_probe('get_int', NaN), probe_error('value must be a scalar.'), 'get_int of NaN');
  % The double reader takes any real value as it is.
  assert(gateway_probe('get_double', NaN), NaN);
  assert(gateway_probe('get_double', -Inf), -Inf);
end

function size_readers()
  assert(gateway_probe('get_nm', 0, 5), [0 5]);
  assert(gateway_probe('get_nm_odd', 3, 5), [3 5]);
  assert(gateway_probe('get_n1n2m', 4, 6, 7), [4 6 7]);
  assert(gateway_probe('get_n1n2m_odd', 5, 7, 1), [5 7 1]);
  assert(gateway_probe('get_n1n2n3m', 2, 4, 6, 9), [2 4 6 9]);
  assert(gateway_probe('get_n1n2n3m_odd', 1, 3, 5, 2), [1 3 5 2]);
  % The range tests see the converted values: 2.9 reads as 2, -0.9 as 0, which
  % is non-negative, 1.5 as 1, 1e10 as the largest value.
  assert(gateway_probe('get_nm', 2.9, 1.5), [2 1]);
  assert(gateway_probe('get_nm_odd', -0.9, 2), [0 2]);
  assert(gateway_probe('get_n1n2m_odd', 3.5, 1e10, 2), [3 2147483647 2]);
  cases = {
    {'get_n1n2m_odd', 3, NaN, 5}, 'Input argument N2 must be a scalar.';
    {'get_n1n2n3m_odd', 1, 1, 1, NaN}, 'Input argument M must be a scalar.';
    {'get_nm', 2, 0.9}, 'Input argument M must be positive.';
    {'get_nm', -2.5, 5}, 'Input argument N must be non-negative and multiple of two.';
    {'get_n1n2m_odd', -Inf, 3, 5}, 'Input argument N1 must be non-negative.';
    {'get_nm', 3, 5}, 'Input argument N must be non-negative and multiple of two.';
    {'get_nm', -2, 5}, 'Input argument N must be non-negative and multiple of two.';
    {'get_nm', 2, 0}, 'Input argument M must be positive.';
    {'get_nm', 1 + 1i, 5}, 'Input argument N must be a scalar.';
    {'get_nm', 2, [5 5]}, 'Input argument M must be a scalar.';
    {'get_nm_odd', -1, 5}, 'Input argument N must be non-negative.';
    {'get_n1n2m', 3, 2, 5}, 'Input argument N1 must be non-negative and even.';
    {'get_n1n2m', 2, 3, 5}, 'Input argument N2 must be non-negative and even.';
    {'get_n1n2m', 2, 'x', 5}, 'Input argument N2 must be a scalar.';
    {'get_n1n2m_odd', 3, -1, 5}, 'Input argument N2 must be non-negative.';
    {'get_n1n2m_odd', 3, 3, -5}, 'Input argument M must be positive.';
    {'get_n1n2n3m', 2, 2, 1, 5}, 'Input argument N3 must be non-negative and even.';
    {'get_n1n2n3m', 2, 2, single(2), 5}, 'Input argument N3 must be a scalar.';
    {'get_n1n2n3m_odd', 1, -2, 1, 5}, 'Input argument N2 must be non-negative.';
    {'get_n1n2n3m_odd', 1, 1, -1, 5}, 'Input argument N3 must be non-negative.';
    {'get_n1n2n3m_odd', 1, 1, 1, 0}, 'Input argument M must be positive.';
  };
  for k = 1:rows(cases)
    args = cases{k, 1};
    expect_error(@() gateway_probe(args{:}), probe_error(cases{k, 2}), ...
                 sprintf('size reader case %d (%s)', k, args{1}));
  end
end

function argument_count()
  gateway_probe('check_nargs', 3, 0);
  expect_error(@() gateway_probe('check_nargs', 3), probe_error('Wrong count.'), 'one argument short');
  expect_error(@() gateway_probe('check_nargs', 3, 0, 0), probe_error('Wrong count.'), 'one argument over');
end

function allocation_hooks()
  % A request of 0 bytes gets a usable block.
  assert(gateway_probe('allocate', 0), 1);
  gateway_probe('free_null');
  before = gateway_probe('live_blocks');
  expect_error(@() gateway_probe('allocate', 2^52), probe_error('Not enough memory.'), 'impossible request');
  % The failure left the allocator's critical section free and leaked nothing.
  assert(gateway_probe('allocate', 1000), 1);
  assert(gateway_probe('live_blocks'), before);
end

function frame_commands()
  expect_error(@() gateway_probe(), probe_error('At least one input required.'), 'no input');
  expect_error(@() gateway_probe(3), probe_error('First argument must be a string.'), 'numeric command');
  % The command buffer holds 19 characters and the NUL.
  expect_error(@() gateway_probe(repmat('a', 1, 19)), probe_error('probe: Unknown command.'), '19 characters');
  expect_error(@() gateway_probe(repmat('a', 1, 20)), probe_error('Could not get command string.'), ...
               '20 characters');
  expect_error(@() gateway_probe('Init', 0), probe_error('probe: Unknown command.'), 'case matters');
  % A NUL ends the copy of the command: the text before it is no command.
  expect_error(@() gateway_probe(['init' char(0)], 0), probe_error('probe: Unknown command.'), 'NUL at the end');
  expect_error(@() gateway_probe(['init' char(0) 'x'], 0), probe_error('probe: Unknown command.'), 'NUL inside');
  expect_error(@() gateway_probe('init'), probe_error('Wrong number of arguments for init.'), 'count');
end

function failed_build_leaves_nothing()
  a = gateway_probe('init', 0);
  before = gateway_probe('live_blocks');
  expect_error(@() gateway_probe('init', 1), probe_error('Not enough memory.'), 'failing build');
  % The two blocks made before the failure and the record are gone, and the
  % slot is still free.
  assert(gateway_probe('live_blocks'), before);
  b = gateway_probe('init', 0);
  assert(b, a + 1);
  gateway_probe('finalize', b);
  gateway_probe('finalize', a);
  expect_error(@() gateway_probe('finalize', a), ...
               probe_error('Plan was not initialized or has already been finalized'), 'finalised handle');
  % A handle is truncated like any integer: 2.9 is slot 2 and -0.5 slot 0;
  % NaN names no plan, not even plan 0.
  handles = [gateway_probe('init', 0), gateway_probe('init', 0), gateway_probe('init', 0)];
  assert(handles, 0:2);
  expect_error(@() gateway_probe('finalize', NaN), probe_error('probe: Input argument plan must be a scalar.'), ...
               'finalize(NaN)');
  for handle = {Inf, 2^40, -1.5, -Inf}
    expect_error(@() gateway_probe('finalize', handle{1}), ...
                 probe_error('Plan was not initialized or has already been finalized'), ...
                 sprintf('finalize(%g)', handle{1}));
  end
  gateway_probe('finalize', 2.9);
  gateway_probe('finalize', -0.5);
  expect_error(@() gateway_probe('finalize', 0), ...
               probe_error('Plan was not initialized or has already been finalized'), 'slot 0 after finalize(-0.5)');
  expect_error(@() gateway_probe('finalize', 2), ...
               probe_error('Plan was not initialized or has already been finalized'), 'slot 2 after finalize(2.9)');
  gateway_probe('finalize', 1);
end

function thread_count_check()
  original = gateway_probe('get_num_threads');
  assert(gateway_probe('has_threads_enabled'), 1);
  other = original + 1;
  cases = {
    {'set_num_threads'}, 'Wrong number of arguments for set_num_threads.';
    {'set_num_threads', 2, 2}, 'Wrong number of arguments for set_num_threads.';
    {'set_num_threads', [1 2]}, 'Input argument nthreads must be a scalar.';
    {'set_num_threads', 0}, 'Number of threads must be at least 1.';
    {'set_num_threads', -3}, 'Number of threads must be at least 1.';
    {'set_num_threads', 0.9}, 'Number of threads must be at least 1.';
    {'set_num_threads', NaN}, 'Input argument nthreads must be a scalar.';
    % A count the OpenMP runtime would try to start ends the host: counts
    % stop at 4096, also where a huge value saturates.
    {'set_num_threads', Inf}, 'Number of threads must be at most 4096.';
    {'set_num_threads', 1e300}, 'Number of threads must be at most 4096.';
    {'set_num_threads', 2^31}, 'Number of threads must be at most 4096.';
    {'set_num_threads', 2^31 - 1}, 'Number of threads must be at most 4096.';
    {'set_num_threads', 4097}, 'Number of threads must be at most 4096.';
  };
  for k = 1:rows(cases)
    args = cases{k, 1};
    expect_error(@() gateway_probe(args{:}), probe_error(cases{k, 2}), sprintf('set_num_threads case %d', k));
  end
  % No plan: no warning.  A fraction is truncated.
  assert(count_warnings(@() gateway_probe('set_num_threads', other + 0.7)), 0);
  assert(gateway_probe('get_num_threads'), other);
  handles = [gateway_probe('init', 0), gateway_probe('init', 0), gateway_probe('init', 0)];
  % The same count: no warning, even with plans.
  assert(count_warnings(@() gateway_probe('set_num_threads', other)), 0);
  % A new count with three plans: exactly one warning.
  lastwarn('');
  [count, text] = count_warnings(@() gateway_probe('set_num_threads', original));
  assert(count, 1);
  [message, id] = lastwarn();
  assert(id, 'kivf:set_num_threads:plansAllocated');
  assert(message, probe_error(['At least one plan is allocated. New number of threads may not affect ' ...
                               'the FFT step of any allocated plans.']));
  assert(gateway_probe('get_num_threads'), original);
  % get_num_threads ignores extra args.
  assert(gateway_probe('get_num_threads', 1, 2, 3), original);
  for h = handles
    gateway_probe('finalize', h);
  end
end

function exit_cleanup()
  gateway_probe('init', 0);
  gateway_probe('init', 0);
  % Unlocking and clearing unloads the plug-in and runs its exit clean-up,
  % which releases both plans; the next call starts afresh.
  munlock('gateway_probe');
  clear gateway_probe;
  assert(gateway_probe('init', 0), 0);
  % The table, the record and its three blocks.
  assert(gateway_probe('live_blocks'), 1 + 1 + 3);
  assert(mislocked('gateway_probe'));
end
