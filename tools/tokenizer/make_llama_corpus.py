#!/usr/bin/env python3
"""Writes the small training corpus of the test SentencePiece model (deterministic, our own text).

usage: make_llama_corpus.py OUT.txt
"""
import random
import sys

SUBJECTS = ["the phone", "my sister", "a small robot", "the old teacher", "our team", "the weather",
            "this model", "the little cat", "a tired engineer", "the city", "every student", "the river",
            "the kitchen", "a quiet neighbour", "the morning train", "the garden"]
VERBS = ["runs", "talks about", "remembers", "builds", "cleans", "watches", "carries", "answers",
         "explains", "follows", "repairs", "paints", "measures", "counts", "visits", "prefers"]
OBJECTS = ["the bright screen", "fresh bread", "a long letter", "the blue door", "three apples",
           "the map of the town", "warm soup", "a broken chair", "the evening news", "green tea",
           "the battery", "an open window", "the last question", "some music", "the wooden table"]
ENDINGS = ["today", "after lunch", "before the rain", "in the morning", "every Sunday", "quickly",
           "with great care", "at home", "near the station", "without a word", "again and again"]
QUESTIONS = ["What time is it?", "Can you help me?", "Where is the station?", "Why is the sky blue?",
             "How do I cook rice?", "Is it going to rain?", "Who wrote this letter?", "Don't you think so?"]
FOREIGN = ["Café au lait, s'il vous plaît.", "Grüße aus Zürich, über die Brücke.", "El niño comió piña.",
           "naïve façade déjà vu", "Ich möchte ein Stück Käse.", "Smörgåsbord på fredag.",
           "你好，世界。", "今天天气很好。", "我的手机没电了。", "こんにちは、元気ですか。", "안녕하세요 반갑습니다",
           "Привет, как дела?", "Γειά σου κόσμε", "مرحبا بالعالم"]
EMOJI = ["🙂", "🚀", "👍", "🎉", "🌧", "☕", "🐱", "✨"]
ROLES = ["[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"]


def sentence(rng):
    s = "{} {} {} {}.".format(rng.choice(SUBJECTS), rng.choice(VERBS), rng.choice(OBJECTS), rng.choice(ENDINGS))
    return s[0].upper() + s[1:]


def line(rng):
    kind = rng.randrange(10)
    if kind < 4:
        return " ".join(sentence(rng) for _ in range(rng.randint(1, 3)))
    if kind == 4:
        return "{} {}".format(rng.choice(QUESTIONS), sentence(rng))
    if kind == 5:
        return "{} {} {}".format(rng.choice(FOREIGN), rng.choice(EMOJI), rng.choice(FOREIGN))
    if kind == 6:
        return "Order {} costs {}.{:02d} euros, call {}-{}.".format(
            rng.randint(1, 99999), rng.randint(0, 999), rng.randint(0, 99), rng.randint(100, 999),
            rng.randint(1000, 9999))
    if kind == 7:
        return "{} {}{} {}".format(rng.choice(ROLES[:1]), rng.choice(QUESTIONS), rng.choice(ROLES[1:2]),
                                   sentence(rng))
    if kind == 8:
        gap = " " * rng.randint(2, 6)
        return gap.join(rng.choice(OBJECTS) for _ in range(3))
    return "{}{}{} {}".format(rng.choice(ROLES[2:]), sentence(rng), rng.choice(EMOJI), rng.choice(ENDINGS))


def main():
    rng = random.Random(20261214)
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        for _ in range(6000):
            out.write(line(rng) + "\n")


if __name__ == "__main__":
    main()
