function kivsmex_fuzz_test()
  % The sine plug-in under random commands made from valid ones.
  cosine_sine_fuzz('kivsmex');
end
