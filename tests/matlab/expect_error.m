function expect_error(action, expected, context)
  % Runs `action` (a function handle) and requires it to fail with exactly the
  % message `expected`.
  try
    action();
  catch err
    if ! strcmp(err.message, expected)
      error('%s: expected error "%s", got "%s"', context, expected, err.message);
    end
    return;
  end
  error('%s: expected error "%s", got none', context, expected);
end
