function check_close(got, expected, bound, context)
  % Requires the relative error of `got` in the maximum norm to be at most
  % `bound`.
  err = norm(got - expected, inf) / norm(expected, inf);
  if ! (err <= bound)
    error('%s: relative error %g exceeds %g', context, err, bound);
  end
end
