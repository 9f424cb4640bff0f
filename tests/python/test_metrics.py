def test_placeholder_test_metrics(): pass
