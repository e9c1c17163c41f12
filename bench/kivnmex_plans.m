function kivnmex_plans(count, d, N, nodes)
  % What many small kivnmex plans cost: `count` default plans of dimension d,
  % bandwidth N in every dimension and `nodes` frequency and space nodes,
  % all made (init) and then all released (finalize), with the process's
  % resident size before, with all plans alive, and after.
  %
  %   octave-cli --path build/release/matlab --path bench \
  %     --eval 'kivnmex_plans(20000, 1, 16, 16)'
  %
  % Defaults: 20000 plans, d = 1, N = 16, 16 nodes.
  if nargin < 1, count = 20000; end
  if nargin < 2, d = 1; end
  if nargin < 3, N = 16; end
  if nargin < 4, nodes = 16; end
  sizes = num2cell(repmat(N, 1, d));
  % One plan first, so that the plug-in is loaded and the window's shared
  % fit exists before the clock starts.
  kivnmex('finalize', kivnmex('init', d, nodes, nodes, sizes{:}));
  before = resident_megabytes();
  plans = zeros(count, 1);
  started = tic;
  for k = 1:count
    plans(k) = kivnmex('init', d, nodes, nodes, sizes{:});
  end
  made = toc(started);
  alive = resident_megabytes();
  started = tic;
  for k = 1:count
    kivnmex('finalize', plans(k));
  end
  released = toc(started);
  after = resident_megabytes();
  printf('%d kivnmex plans, d = %d, N = %d, %d nodes: init %.3f s, finalize %.3f s, together %.3f s\n', ...
         count, d, N, nodes, made, released, made + released);
  printf('resident size: %.1f MB before, %.1f MB with all plans, %.1f MB after finalize (%+.1f MB)\n', ...
         before, alive, after, after - before);
end

function megabytes = resident_megabytes()
  status = fileread('/proc/self/status');
  kilobytes = str2double(regexp(status, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
  megabytes = kilobytes / 1024;
end
