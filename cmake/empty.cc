// The shared libraries are made of static archives; this file gives CMake a source.
