function fuzz_plugin(plugin, sessions, calls, seed, health)
  % A bounded random-command test of a plug-in, as a careless or hostile user
  % drives it: `calls` commands made from valid command sequences by mutation,
  % with a fixed seed.
  %
  % sessions: a cell array of valid command sequences.  Each is a cell array
  % of functions h -> argument cell (the command string and its arguments,
  % h the handle of the session's plan); the first makes the plan and
  % returns its handle.  Sessions are chosen at random and run step by step;
  % a step runs as given or with one argument (the command string included)
  % replaced by a hostile value, or with an argument dropped or added; steps
  % are now and then skipped, repeated or run on another plan's handle, and
  % plans are now and then left live, so that the plan table grows.
  %
  % Every command must either succeed or fail with a message of the plug-in
  % (Octave puts the plug-in's name before it); nothing may end the process,
  % which the sanitizer build watches.  Afterwards every plan still live is
  % finalised and health(plugin) must find a fresh plan computing correctly.
  rand('state', seed);
  prefix = [plugin ': '];
  warnings = warning();
  warning('off', 'all');
  threads = feval(plugin, 'get_num_threads');
  live = [];      % handles of the plans made and not yet finalised
  released = [];  % handles finalised since (may be reused by later plans)
  refused = 0;
  plans = 0;
  huge_plans = 0;   % plans made although a size was huge
  peak = 0;
  unwind_protect
    done = 0;
    while done < calls
      session = sessions{randi(numel(sessions))};
      h = NaN;
      for k = 1:numel(session)
        if k > 1 && isnan(h)
          break;   % the plan was not made
        end
        if k > 1 && rand() < 0.05
          continue;   % a step left out
        end
        repeats = 1 + (rand() < 0.05);
        for r = 1:repeats
          target = h;
          if k > 1 && rand() < 0.05 && ! isempty([live released])
            others = [live released];
            target = others(randi(numel(others)));
          end
          args = session{k}(target);
          mutated = rand() < 0.5;
          if mutated
            args = mutate(args);
          end
          [ok, result, message] = run_command(plugin, args);
          done += 1;
          huge_plan = ok && mutated && k == 1 && has_huge(args);
          if ! ok && ! strncmp(message, prefix, numel(prefix))
            error('fuzz %s, call %d (%s): a message not from the plug-in: %s', plugin, done, ...
                  describe(args), message);
          end
          refused += ! ok;
          if ok && k == 1 && is_handle(result)
            plans += 1;
            h = result;
            live(end + 1) = h;
            peak = max(peak, numel(live));
            released(released == h) = [];
          end
          if huge_plan && ! isnan(h)
            huge_plans += 1;
            % A size of 2^31-1 that some machine can hold: released at once,
            % as its transforms would run over billions of values.
            feval(plugin, 'finalize', h);
            live(live == h) = [];
            released(end + 1) = h;
            h = NaN;
            break;
          end
          if ok && is_finalize(args) && any(live == slot_of(args{2}))
            slot = slot_of(args{2});
            live(live == slot) = [];
            released(end + 1) = slot;
            if slot == h
              h = NaN;
            end
          end
        end
      end
      % Most plans are released at the end of their session, some stay.
      if ! isnan(h) && rand() < 0.8
        feval(plugin, 'finalize', h);
        live(live == h) = [];
        released(end + 1) = h;
      end
    end
  unwind_protect_cleanup
    warning(warnings);
  end_unwind_protect
  for h = live
    feval(plugin, 'finalize', h);
  end
  feval(plugin, 'set_num_threads', threads);
  health(plugin);
  printf('fuzz %s: %d calls, %d refused, %d plans made (%d with a huge size), %d left live at most\n', plugin, ...
         done, refused, plans, huge_plans, peak);
end

function [ok, result, message] = run_command(plugin, args)
  ok = true;
  result = [];
  message = '';
  try
    if numel(args) >= 1 && ischar(args{1}) && strcmp(args{1}, 'display')
      evalc('feval(plugin, args{:});');   % its output is not of interest here
    else
      % Called as a statement: commands without a result must not be asked
      % for one; those with a result leave it in ans.
      clear ans;
      feval(plugin, args{:});
      if exist('ans', 'var')
        result = ans;
      end
    end
  catch err
    ok = false;
    message = err.message;
  end
end

function yes = is_handle(value)
  yes = isnumeric(value) && isscalar(value) && isreal(value) && value >= 0 && value == fix(value);
end

function slot = slot_of(value)
  % The slot that a handle argument names: the plug-ins truncate it toward
  % zero; NaN and what fails the real scalar test name none.
  slot = NaN;
  if isa(value, 'double') && isscalar(value) && isreal(value) && ! isnan(value)
    slot = fix(full(value));
  end
end

function yes = is_finalize(args)
  yes = numel(args) == 2 && ischar(args{1}) && strcmp(args{1}, 'finalize');
end

function text = describe(args)
  parts = cell(1, numel(args));
  for k = 1:numel(args)
    a = args{k};
    if ischar(a)
      parts{k} = ['''' strrep(a, char(0), '\0') ''''];
    elseif isnumeric(a) && isscalar(a)
      parts{k} = num2str(double(a));
    else
      parts{k} = sprintf('<%s %s>', class(a), mat2str(size(a)));
    end
  end
  text = strjoin(parts, ', ');
end

% ---------------------------------------------------------------------------
% Mutations

function args = mutate(args)
  modest = modest_sizes(args);
  choice = rand();
  if choice < 0.1 && numel(args) > 0
    args(end) = [];                       % one argument short
  elseif choice < 0.2
    args{end + 1} = hostile_scalar(modest);   % one argument over
  elseif choice < 0.3 || numel(args) < 2
    args{1} = hostile_command(args{1});
  else
    k = 1 + randi(numel(args) - 1);
    args{k} = mutate_value(args{k}, modest);
  end
end

function yes = modest_sizes(args)
  % Whether the command reads sizes or cut-offs that must stay modest.  A
  % plan of one dimension with 2^31-1 nodes or grid points needs 17 to 34 GB,
  % which some machines have: it would be made, and its FFTW plan and
  % transforms would touch all of that and more.  The grid sizes of set_x
  % and set_y belong to a plan whose dimension the command does not show.
  % Plans of more dimensions with a huge size need hundreds of GB and more.
  yes = false;
  if numel(args) < 1 || ! ischar(args{1})
    return;
  end
  command = args{1};
  if any(strcmp(command, {'set_x', 'set_y', 'init_1d'}))
    yes = true;
  elseif strcmp(command, 'init_guru')
    yes = numel(args) >= 2 && iscell(args{2}) && ! isempty(args{2}) && isequal(args{2}{1}, 1);
  elseif strcmp(command, 'init')
    yes = numel(args) >= 2 && isequal(args{2}, 1);
  end
end

function v = mutate_value(v, modest)
  if iscell(v)
    v = mutate_cell(v, modest);
  elseif isnumeric(v) && numel(v) > 1 && rand() < 0.7
    v = mutate_array(v);
  else
    v = hostile_value(modest);
  end
end

function v = hostile_scalar(modest)
  % Values a plug-in must refuse or survive.  The plug-ins truncate every
  % integer argument toward zero and saturate it at the 32-bit limits, so the
  % huge values below read as 2147483647: as a handle or a thread count they
  % name nothing; as a size they make plans that need more memory than the
  % machine has, which must be refused with "Not enough memory." (or a size
  % message).  They are left out where `modest` sizes are asked for.
  values = {NaN, -Inf, 0, -1, 0.5, 1.5, -0.5, 2.9, 1e-300, -1e300, -2^31 - 1, -0};
  if ! modest
    values = [values, {Inf, 1e300, 2^31, 2^32, 2^53 + 2}];
  end
  v = values{randi(numel(values))};
end

function yes = has_huge(args)
  % Whether an argument, or a cell of one, is a huge value.
  yes = false;
  for k = 1:numel(args)
    a = args{k};
    if iscell(a)
      yes = has_huge(a);
    else
      yes = isa(a, 'double') && isscalar(a) && isreal(a) && a >= 2^31;
    end
    if yes
      return;
    end
  end
end

function v = hostile_value(modest)
  if rand() < 0.7
    v = hostile_scalar(modest);
    return;
  end
  values = {[], 'abc', {1}, int32(3), single(2), true, 1 + 1i, [1 2 3], zeros(3, 3, 2), sparse(1), ...
            rand(5), ['gaussian' char(0)], repmat('a', 1, 50), struct('a', 1)};
  v = values{randi(numel(values))};
end

function c = hostile_command(c)
  if ! ischar(c)
    c = 'init';
    return;
  end
  choice = randi(7);
  switch choice
    case 1
      c = upper(c);
    case 2
      c = [c char(0) 'x'];
    case 3
      c = [c 'x'];
    case 4
      c = c(1:end - 1);
    case 5
      c = repmat('a', 1, 40);
    case 6
      c = '';
    case 7
      c = 3;
  end
end

function v = mutate_array(v)
  choice = randi(7);
  switch choice
    case 1
      v(randi(numel(v))) = hostile_scalar(false);   % one element off
    case 2
      v = v.';
    case 3
      v = v(1:end - 1);
    case 4
      v = [v; v];
    case 5
      v = complex(v, v);
    case 6
      v = single(v);
    case 7
      v(:) = NaN;
  end
end

function c = mutate_cell(c, modest)
  choice = rand();
  if choice < 0.15 && numel(c) > 0
    c(end) = [];
  elseif choice < 0.3
    c{end + 1} = hostile_scalar(modest);
  else
    c{randi(numel(c))} = hostile_value(modest);
  end
end
