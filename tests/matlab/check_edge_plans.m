function check_edge_plans(name, edges, prepare, roads)
  % Plans at the edge of what a plug-in's init_guru accepts.  edges has one
  % row per edge: the cells of the largest plan taken, the cells of the
  % smallest plan refused, its message, and the relative error bound of the
  % plan taken against the direct sums.  The plan beyond each edge must be
  % refused; the plan at the edge must give finite results within its bound
  % on every road.
  %
  % prepare(h, cells) sets the nodes of the plan made of `cells` and returns
  % a struct of random data, of magnitude 1, for each setter of `roads`.
  % roads has one row per road: the setter, the scale of its data (the ends
  % of the promised data range), the operation and the getter of its result.
  rand('seed', 29);
  for k = 1:rows(edges)
    [accepted, refused, message, bound] = edges{k, :};
    context = sprintf('%s edge %d', name, k);
    expect_error(@() feval(name, 'init_guru', refused), [name ': ' message], [context ', refused']);
    h = feval(name, 'init_guru', accepted);
    data = prepare(h, accepted);
    for r = 1:rows(roads)
      [setter, scale, operation, getter] = roads{r, :};
      feval(name, setter, h, data.(setter) * scale);
      % The fast operation against its direct sum (a NaN or Inf fails too).
      feval(name, [operation '_direct'], h);
      expected = feval(name, getter, h);
      feval(name, operation, h);
      check_close(feval(name, getter, h), expected, bound, sprintf('%s, %s at scale %g', context, operation, scale));
    end
    feval(name, 'finalize', h);
  end
end
