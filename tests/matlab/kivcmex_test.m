function kivcmex_test()
  % The cosine plug-in; the cosine and sine plug-ins share their checks.
  cosine_sine_plugin_checks('kivcmex');
end
