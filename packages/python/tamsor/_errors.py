"""The exception that every Tamsor failure reaches Python as."""

__all__ = ["TamsorError"]


class TamsorError(Exception):
    """A failure of the Tamsor engine, or an argument value it refused.

    Raised as ``TamsorError(code, message)``: ``code`` is one of the engine's
    upper-case code strings ("NOT_FOUND", "BUSY", ...), ``message`` the text.
    """

    code: str
    message: str

    def __init__(self, code: str, message: str) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return f"{self.code}: {self.message}"
