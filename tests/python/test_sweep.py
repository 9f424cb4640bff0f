def test_placeholder_test_sweep(): pass
