function check_lines(text, patterns)
  % Requires the lines of `text` (a plug-in's display output) to match the
  % regular expressions `patterns`, one each, whole lines, in order.
  lines = strsplit(strtrim(text), "\n");
  assert(numel(lines), numel(patterns));
  for k = 1:numel(lines)
    if isempty(regexp(lines{k}, ['^' patterns{k} '$'], 'once'))
      error('display line %d: "%s" does not match "%s"', k, lines{k}, patterns{k});
    end
  end
end
