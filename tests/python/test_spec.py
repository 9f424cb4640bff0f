def test_placeholder_test_spec(): pass
