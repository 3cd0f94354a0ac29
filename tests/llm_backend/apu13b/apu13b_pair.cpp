/*
 * Writes a target and a draft model into one folder for the 13B backend tests. Each model is first
 * written into its own folder by write_spec_model. Every file is then renamed into the shared
 * folder under its base name, and the vocabulary file is written beside them. A nonempty script
 * switches the target to scripted mode, starting at script_base.
 */
#include "tests/llm_backend/apu13b/apu13b_pair.h"

#include <cstdio>

#include "tests/llm_backend/apu13b/apu_backend_test_support.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace apu13btest {

// The byte vocabulary plus kLongPiece at score 0.
zelktest::VocabEntries pair_vocab() { return apubackendtest::named_byte_vocab({{kLongPiece, 0.0f}}); }

Pair write_pair(const std::string& name, std::vector<int> script, int script_base, int cache) {
  Pair p;
  p.dir = npufixture::fixture_dir(name);
  npufixture::ApuModelConfig t = small_config(50004, 2, kTargetScale, 11);
  npufixture::ApuModelConfig d = small_config(50048, 1, kDraftScale, 12);
  // Both caches shrink together, so the pair's limits always match.
  t.ML = d.ML = cache;
  if (!script.empty()) {
    t.mode = "scripted";
    t.script = std::move(script);
    t.script_base = script_base;
  }
  // Each model is written apart first, since the writer's own file names are shared.
  const std::string tdir = npufixture::fixture_dir(name + "_t"), ddir = npufixture::fixture_dir(name + "_d");
  p.target = write_spec_model(tdir, t, qel::target_model_constants(), "/7b_embedding.bin");
  p.draft = write_spec_model(ddir, d, qel::draft_model_constants(), "/1b_embedding.bin");
  for (SpecModel* m : {&p.target, &p.draft})
    for (std::string* f : {&m->files.embedding}) {
      // The substr keeps the leading '/', so the joined path is dir followed by "/name".
      const std::string to = p.dir + f->substr(f->rfind('/'));
      std::rename(f->c_str(), to.c_str());
      *f = to;
    }
  for (SpecModel* m : {&p.target, &p.draft})
    for (auto* list : {&m->files.weights, &m->files.prompt_graphs, &m->files.decode_graphs})
      for (std::string& f : *list) {
        const std::string to = p.dir + f.substr(f.rfind('/'));
        std::rename(f.c_str(), to.c_str());
        f = to;
      }
  // The vocabulary file sits in the same folder as the models.
  npufixture::write_file(p.dir + "/llama13b_5w_vocab.bin", zelktest::llamaVocabBytes(pair_vocab()));
  return p;
}

}  // namespace apu13btest
