// Test-only: three itself, for page scripts (benchmarks) that build their own scenes.
export * from 'three';
