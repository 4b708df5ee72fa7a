// Compiles the precompiled GoogleTest headers that the test executables reuse.
