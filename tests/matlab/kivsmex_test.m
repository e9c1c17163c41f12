function kivsmex_test()
  % The sine plug-in; the cosine and sine plug-ins share their checks.
  cosine_sine_plugin_checks('kivsmex');
end
