int veltrix_tmp_b() { return 1; }
