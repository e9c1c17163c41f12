function kivcmex_fuzz_test()
  % The cosine plug-in under random commands made from valid ones.
  cosine_sine_fuzz('kivcmex');
end
