"""Calls the stubs must refuse. test_stubs.py runs `mypy --strict` on this file and
expects an error with the code after `# E:` on exactly the marked lines. Never run."""

from druvo_renderers.chat import Author, AuthorKind, Message, MessageList, Text, TrainingExample
from druvo_renderers.renderers import GptOss, KimiK2, KimiK25
from druvo_renderers.tokenizers import O200kBaseChatTokenizer, Tokenizer
from druvo_renderers.v0 import Renderer


def misuse(example: TrainingExample, tokenizer: Tokenizer) -> None:
    Text(1)  # E: arg-type
    Text("a").copy(text=None)  # E: arg-type
    KimiK25(support_thinking="no")  # E: arg-type
    GptOss(reasoning_effort="extreme")  # E: arg-type
    channel: str = Message(Text("a"), Author(AuthorKind.User)).channel_enum  # E: assignment
    tokenizer.decode("abc")  # E: arg-type
    O200kBaseChatTokenizer().encode_special(7)  # E: arg-type
    Renderer("not a tokenizer")  # E: arg-type
    MessageList([Text("not a message")])  # E: list-item
    weights: list[int] = example.per_token_loss_weight_unshifted  # E: assignment
    Text("a") < Text("b")  # E: operator
    KimiK2().render_for_sft("just text")  # E: arg-type
    Author(AuthorKind.User).kind = "user"  # E: assignment
    Message(Text("a"), Author(AuthorKind.User)).channel = "x"  # E: misc


class MyRenderer(KimiK2):  # E: misc
    pass
