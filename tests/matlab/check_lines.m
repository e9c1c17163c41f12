function check_lines(text, patterns)
  % Requires `text` to hold one line per pattern, each matching its regular
  % expression whole (leading and trailing blank lines aside).
  lines = strsplit(strtrim(text), "\n");
  assert(numel(lines), numel(patterns));
  for k = 1:numel(lines)
    if isempty(regexp(lines{k}, ['^' patterns{k} '$'], 'once'))
      error('display line %d: "%s" does not match "%s"', k, lines{k}, patterns{k});
    end
  end
end
