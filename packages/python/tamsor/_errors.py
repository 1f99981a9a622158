"""The exception that every Tamsor failure reaches Python as."""

__all__ = ["TamsorError"]


class TamsorError(Exception):
    """A failure of the Tamsor engine, or an argument value it refused.

    Raised as ``TamsorError(code, message)``: ``code`` is one of the engine's
    upper-case code strings ("NOT_FOUND", "BUSY", ...), ``message`` the text.
    """

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        return f"{self.code}: {self.message}"
