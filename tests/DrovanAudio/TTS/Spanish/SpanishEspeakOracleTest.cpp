// The Spanish rules against an independent reader, espeak-ng (Debian's), on a list of common
// words and of the words the spelling exceptions cover. Both sides are compared without stress
// marks, in one spelling of the diphthongs and the affricate. Prints the share of words that
// agree. Without espeak-ng the test skips, and fails under CI.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "TTS/Spanish/SpanishG2P.h"
#include "ci/SkipOrFail.h"
#include "foundation/StringReplacing.h"
#include "process/Subprocess.h"

namespace drovan {
namespace {

// One word per entry, without spaces, because the list is sent one word to a line and the answers
// are matched to it by index. An entry that espeak-ng answers with no line, or with more than one,
// upsets the count checked in the test. The capitals matter: they send the initialisms through the
// spelling rules instead of reading them as words.
const char* const kWords[] = {
    "casa",     "perro",      "gato",      "agua",      "tiempo",    "año",       "día",
    "hombre",   "mujer",      "niño",      "ciudad",    "país",      "mundo",     "vida",
    "trabajo",  "gobierno",   "parte",     "lugar",     "caso",      "forma",     "mano",
    "noche",    "mañana",     "semana",    "mes",       "hora",      "momento",   "historia",
    "nombre",   "padre",      "madre",     "hermano",   "amigo",     "familia",   "escuela",
    "libro",    "palabra",    "pregunta",  "respuesta", "problema",  "ejemplo",   "punto",
    "cabeza",   "cuerpo",     "ojos",      "corazón",   "guerra",    "paz",       "fuerza",
    "calle",    "camino",     "puerta",    "ventana",   "mesa",      "silla",     "cama",
    "comida",   "pan",        "leche",     "carne",     "fruta",     "árbol",     "flor",
    "cielo",    "tierra",     "mar",       "río",       "montaña",   "sol",       "luna",
    "estrella", "fuego",      "aire",      "color",     "blanco",    "negro",     "rojo",
    "verde",    "azul",       "grande",    "pequeño",   "nuevo",     "viejo",     "bueno",
    "malo",     "largo",      "corto",     "alto",      "bajo",      "rápido",    "lento",
    "fácil",    "difícil",    "feliz",     "triste",    "hablar",    "comer",     "vivir",
    "tener",    "hacer",      "decir",     "poder",     "querer",    "saber",     "llegar",
    "pasar",    "deber",      "poner",     "parecer",   "quedar",    "creer",     "llevar",
    "dejar",    "seguir",     "encontrar", "llamar",    "venir",     "pensar",    "salir",
    "volver",   "tomar",      "conocer",   "sentir",    "tratar",    "mirar",     "contar",
    "empezar",  "esperar",    "buscar",    "existir",   "entrar",    "escribir",  "perder",
    "producir", "ocurrir",    "entender",  "pedir",     "recibir",   "recordar",  "terminar",
    "permitir", "aparecer",   "conseguir", "comenzar",  "servir",    "sacar",     "necesitar",
    "mantener", "resultar",   "leer",      "caer",      "cambiar",   "presentar", "crear",
    "abrir",    "considerar", "oír",       "acabar",    "convertir", "ganar",     "formar",
    "traer",    "partir",     "morir",     "aceptar",   "realizar",  "suponer",   "lograr",
    "explicar", "preguntar",  "tocar",     "reconocer", "estudiar",  "alcanzar",  "nacer",
    "dirigir",  "correr",     "utilizar",  "pagar",     "ayudar",    "gustar",    "jugar",
    "canción",  "nación",     "razón",     "jardín",    "música",    "médico",    "teléfono",
    "siempre",  "nunca",      "también",   "después",   "ahora",     "entonces",  "mientras",
    "guitarra", "pingüino",   "queso",     "zapato",    "yegua",     "llave",     "chico",
    "México",   "mexicano",   "Oaxaca",    "Texas",     "texano",    "taxi",      "examen",
    "éxito",    "whisky",     "rugby",     "hobby",     "estoy",     "muy",       "hoy",
    "rey",      "ley",        "FBI",       "UGT",       "DNI",       "ONU",       "PP",
};

// One spelling for both readers: no stress marks or syllable marks; diphthongs, the affricate
// and the open e written alike.
std::string comparable(std::string phonemes) {
  for (const auto& [from, to] :
       std::initializer_list<std::pair<const char*, const char*>>{{"ˈ", ""},
                                                                  {"ˌ", ""},
                                                                  {"-", ""},
                                                                  {" ", ""},
                                                                  {"ʧ", "tʃ"},
                                                                  {"I", "ai"},
                                                                  {"W", "au"},
                                                                  {"A", "ei"},
                                                                  {"aɪ", "ai"},
                                                                  {"eɪ", "ei"},
                                                                  {"aʊ", "au"},
                                                                  {"oɪ", "oi"},
                                                                  {"eʊ", "eu"},
                                                                  {"ɛ", "e"},
                                                                  {"ɔ", "o"}}) {
    foundation::replaceOccurrences(phonemes, from, to);
  }
  return phonemes;
}

TEST(SpanishEspeakOracleTest, WordsAgreeWithEspeak) {
  std::string input;
  // The newline after each word makes espeak-ng treat it as a separate utterance and answer it on
  // its own line.
  for (const char* word : kWords) input += std::string(word) + "\n";
  testsupport::RunResult result;
  try {
    // With no text among the arguments espeak-ng reads standard input; -q turns off the sound and
    // --ipa prints the phonemes.
    result = testsupport::run({"espeak-ng", "-v", "es", "-q", "--ipa"}, input);
  } catch (const std::exception& error) {
    SKIP_OR_FAIL_UNDER_CI() << "espeak-ng cannot run: " << error.what();
  }
  // The catch above covers a program that cannot be started; this covers one that starts and then
  // fails, for instance for want of the Spanish voice.
  if (result.exitStatus != 0) SKIP_OR_FAIL_UNDER_CI() << "espeak-ng failed: " << result.err;
  std::istringstream lines(result.out);
  std::vector<std::string> references;
  for (std::string line; std::getline(lines, line);) {
    // Blank lines are not answers and would shift the pairing by index.
    if (!line.empty()) references.push_back(line);
  }
  // The loop below uses one index for both lists, so a different number of answers must end the
  // test here and not merely be recorded.
  ASSERT_EQ(references.size(), std::size(kWords));
  int agreeing = 0;
  std::string report;
  for (std::size_t i = 0; i < references.size(); ++i) {
    // Both dictionaries are empty, so the spelling rules alone are measured. The full text entry
    // point is used, not the single-word one, because it also decides which capitals are spelled
    // out.
    const std::string ours = SpanishG2P::phonemize(kWords[i], {}, {});
    if (comparable(ours) == comparable(references[i])) {
      ++agreeing;
    } else {
      // The report keeps both readings as they were before folding, stress marks included, so a
      // listed pair can also differ in ways that did not count against it.
      report += std::string(kWords[i]) + ": " + ours + " / " + references[i] + "\n";
    }
  }
  // This is printed on success as well, which makes a slow drop in agreement visible while the
  // share is still above the limit.
  std::printf("Spanish against espeak-ng: %d of %zu words agree (%.1f%%)\n%s", agreeing,
              references.size(), 100.0 * agreeing / double(references.size()), report.c_str());
  // Both sides are multiplied out to stay in whole numbers. For the 224 words listed, 202 must
  // agree: 20200 reaches 20160, while 201 words give only 20100.
  EXPECT_GE(agreeing * 100, static_cast<int>(references.size()) * 90) << report;
}

}  // namespace
}  // namespace drovan
