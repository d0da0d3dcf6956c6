// Compiles the test binary's precompiled header, which the test binary reuses.
