function [count, text] = count_warnings(action)
  % Runs `action` and returns how many warnings it printed, and the output.
  backtrace = warning('query', 'backtrace');
  warning('off', 'backtrace');
  unwind_protect
    text = evalc('action();');
  unwind_protect_cleanup
    warning(backtrace.state, 'backtrace');
  end_unwind_protect
  count = numel(strfind(text, 'warning: '));
end
