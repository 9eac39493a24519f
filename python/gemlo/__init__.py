"""The project's Python library: the command-line Channel Access tools (catools)."""
