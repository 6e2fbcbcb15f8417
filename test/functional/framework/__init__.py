"""Process-level test framework for veltrixd (Python standard library only)."""
