"""What a scan becomes: point cloud files, pictures, label names and colours, counter summaries."""
