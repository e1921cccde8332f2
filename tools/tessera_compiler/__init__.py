"""The schema compiler: reads schema files, writes their descriptions and C++ classes."""
