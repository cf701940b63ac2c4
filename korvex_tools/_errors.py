"""The one exception type for a user's mistake (bad file, bad value, unknown name)."""


class ToolsError(Exception):
    """A mistake in the input that a person can fix; its text is one line meant for them."""
