function unload_plugin(name)
  % Unlocking and clearing a plug-in runs its exit clean-up: every plan is
  % released, and the next call starts up afresh.  The first call makes sure
  % the plug-in is loaded (and locked) at all.
  feval(name, 'get_num_threads');
  munlock(name);
  clear(name);
end
