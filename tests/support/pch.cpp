// Compiles the precompiled header that every test file includes.
