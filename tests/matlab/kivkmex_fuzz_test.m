function kivkmex_fuzz_test()
  % The summation plug-in under random commands made from valid ones: small
  % plans with each search structure, in one to four dimensions, and a plan
  % beyond memory.
  rand('seed', 23);
  % A three-dimensional kernel grid of 2^14 points per dimension passes
  % every size check but needs 2^46 bytes (70 TB).
  beyond_memory = {{'init', 3, 'gaussian', 0.1, 0, 2^14, 3, 1/16, 1/16}};
  check_memory_refusals('kivkmex', beyond_memory, {'init', 1, 'gaussian', 0.1, 0, 8, 3, 1/16, 1/16});
  sessions = {
    session({'init', 1, 'one_over_x', 0, 0, 16, 3, 1/16, 1/16}, 1, 24, 20, 32, 3);
    session({'init', 2, 'gaussian', 0.1, 2, 16, 3, 1/8, 1/16}, 2, 20, 16, 32, 4);
    session({'init', 2, 'multiquadric', 0.3, 1, 8, 3, 1/8, 1/16}, 2, 12, 10, 18, 2);
    session({'init', 3, 'inverse_multiquadric', 0.2, 0, 8, 2, 1/8, 1/16}, 3, 10, 8, 16, 2);
    session({'init', 4, 'gaussian', 0.2, 0, 4, 2, 0, 0}, 4, 6, 5, 8, 1);
    % The largest cut-off that this two-dimensional window takes (m = 57
    % leaves the double range, see kivkmex_test).
    session({'init', 2, 'multiquadric', 0.3, 0, 100, 4, 1/16, 1/16}, 2, 40, 30, 800, 56);
    session(beyond_memory{1}, 3, 10, 8, 16, 2);
  };
  fuzz_plugin('kivkmex', sessions, 3000, 20240614, @health);
end

function steps = session(init, d, N, M, nn, m)
  % Nodes well inside the ball of radius 1/4 - eps_B/2.
  x = (rand(N, d) - 0.5) / 5;
  y = (rand(M, d) - 0.5) / 5;
  alpha = rand(N, 1) - 0.5 + 1i * (rand(N, 1) - 0.5);
  steps = {@(h) init, @(h) {'set_x', h, x, nn, m}, @(h) {'set_alpha', h, alpha}, @(h) {'set_y', h, y, nn, m}, ...
           @(h) {'trafo', h}, @(h) {'get_f', h}, @(h) {'trafo_direct', h}, @(h) {'get_x', h}, ...
           @(h) {'get_alpha', h}, @(h) {'get_y', h}, @(h) {'get_b', h}, @(h) {'get_N_total', h}, ...
           @(h) {'display', h}, @(h) {'set_num_threads', 2}, @(h) {'get_num_threads'}, ...
           @(h) {'has_threads_enabled'}, @(h) {'finalize', h}};
end

function health(plugin)
  % A fresh plan after the storm against the sum formed here.
  x = linspace(-0.2, 0.2, 30)';
  y = linspace(-0.15, 0.2, 20)';
  alpha = cos(1:30)';
  h = feval(plugin, 'init', 1, 'gaussian', 0.1, 0, 64, 4, 1/16, 1/16);
  feval(plugin, 'set_x', h, x, 128, 6);
  feval(plugin, 'set_alpha', h, alpha);
  feval(plugin, 'set_y', h, y, 128, 6);
  feval(plugin, 'trafo', h);
  expected = exp(-(y - x.') .^ 2 / 0.01) * alpha;
  % n = 64 and p = 4 regularise this Gaussian to about 1e-6 (measured 1.3e-6).
  assert(norm(feval(plugin, 'get_f', h) - expected, inf) < 1e-5 * norm(expected, inf), 'health: trafo');
  feval(plugin, 'finalize', h);
end
