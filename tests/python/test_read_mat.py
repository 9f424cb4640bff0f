def test_placeholder_test_read_mat(): pass
