function check_memory_refusals(name, inits, small)
  % Inits that pass every size check of the plug-in but need more memory
  % than any machine has (a terabyte and more, so that the outcome does not
  % depend on the machine) must be refused with "Not enough memory." before
  % they take a slot: a small plan made before them and one made after them
  % get the same handle.  inits: a cell array of argument cells; small: the
  % argument cell of a small init.
  h = feval(name, small{:});
  feval(name, 'finalize', h);
  for k = 1:numel(inits)
    expect_error(@() feval(name, inits{k}{:}), [name ': Not enough memory.'], ...
                 sprintf('%s, plan %d beyond memory', name, k));
  end
  after = feval(name, small{:});
  assert(after, h);
  feval(name, 'finalize', after);
end
