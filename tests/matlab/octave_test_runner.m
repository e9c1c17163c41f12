function octave_test_runner(name)
  % Runs the test function `name`; Octave exits with status 1 on its first
  % failure, so that CTest sees it.
  try
    feval(name);
  catch err
    fprintf(2, '%s failed: %s\n', name, err.message);
    for k = 1:numel(err.stack)
      fprintf(2, '  at %s, line %d\n', err.stack(k).name, err.stack(k).line);
    end
    exit(1);
  end
  printf('%s passed\n', name);
  exit(0);
end
