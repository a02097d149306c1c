// Written Spanish and how it is read aloud, through the built grammars.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "SpokenForm.h"

using textproc::testing::spokenForm;

TEST(SpanishGrammar, ReadsEveryClassAloud) {
  // The separators follow Spanish use: the point groups thousands, so 1.000 is mil, and the comma
  // marks decimals. Decimals are read as one number, 3,14 ending in catorce, but a leading zero is
  // spoken, so 2,05 ends in cero cinco. Dates put the day first: 05/01/2024 is the fifth of
  // January, and the first day of a month is primero instead of uno.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Tengo 21 a\u00F1os.", "Tengo veinti\u00FAn a\u00F1os."},
      {"1.000", "mil"},
      {"2.021.500", "dos millones veinti\u00FAn mil quinientos"},
      {"100", "cien"},
      {"115", "ciento quince"},
      {"-3", "menos tres"},
      {"3,14", "tres coma catorce"},
      {"2,05", "dos coma cero cinco"},
      {"el 1.\u00BA puesto", "el primer puesto"},
      {"la 2.\u00AA vez", "la segunda vez"},
      {"el 3.er d\u00EDa", "el tercer d\u00EDa"},
      {"la 21.\u00AA edici\u00F3n", "la vig\u00E9sima primera edici\u00F3n"},
      {"21 \u20AC", "veinti\u00FAn euros"},
      {"1 \u20AC", "un euro"},
      {"200 \u00A3", "doscientas libras"},
      {"$3,50", "tres d\u00F3lares cincuenta centavos"},
      {"05/01/2024", "cinco de enero de dos mil veinticuatro"},
      {"1/5/1999", "primero de mayo de mil novecientos noventa y nueve"},
      {"14:30", "catorce y treinta"},
      {"1:00", "una en punto"},
      {"50 %", "cincuenta por ciento"},
      {"1 km", "un kil\u00F3metro"},
      {"\u00BFQu\u00E9 tal?", "\u00BFQu\u00E9 tal?"},
  };
  // The input is streamed because a mismatch would otherwise show only the two spoken texts.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "es"), spoken) << written;
}

// Whole sentences as a native speaker reads them aloud.
TEST(SpanishGrammar, ReadsSentencesAsSpoken) {
  // The word after a number decides its form. 1 is un before problema, una before casa and uno
  // when it stands alone, and 21 and 200 follow the gender of the noun, while the year 2021 keeps
  // veintiuno even in a sentence about personas. Ordinals shorten in the same way: primer puesto,
  // but primero at the end. Digits after a point settle its meaning: 3.5 is a decimal, 1.500 is a
  // thousands group, and $3.50 is dollars and cents. Likewise 90s after "los" is a decade, but 30s
  // is thirty seconds.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"La empresa ganó $3,5 millones en 2023.",
       "La empresa ganó tres coma cinco millones de dólares en dos mil veintitrés."},
      {"Costó 21 millones de €.", "Costó veintiún millones de euros."},
      {"Llama al 912 345 678 hoy.",
       "Llama al nueve uno dos, tres cuatro cinco, seis siete ocho hoy."},
      {"Hace -3 grados.", "Hace menos tres grados."},
      {"Compré 1 casa y 200 manzanas.", "Compré una casa y doscientas manzanas."},
      {"Vinieron 21 personas y 31 niños.", "Vinieron veintiuna personas y treinta y un niños."},
      {"Fue 1 de cada 3.", "Fue uno de cada tres."},
      {"En 2021 hubo 21 personas.", "En dos mil veintiuno hubo veintiuna personas."},
      {"Quedó en el 1.º puesto y llegó el 1.º.", "Quedó en el primer puesto y llegó el primero."},
      {"Hay 1 problema y 1 solución.", "Hay un problema y una solución."},
      {"Felipe II y Alfonso XIII reinaron.", "Felipe segundo y Alfonso trece reinaron."},
      {"Vivimos en el siglo XXI.", "Vivimos en el siglo veintiuno."},
      {"Añade 3/4 de taza.", "Añade tres cuartos de taza."},
      {"Vinieron 10-20 invitados.", "Vinieron diez a veinte invitados."},
      {"Eran las 10:30:15.", "Eran las diez horas treinta minutos y quince segundos."},
      {"Cuesta 500 USD o 20 CHF.",
       "Cuesta quinientos dólares estadounidenses o veinte francos suizos."},
      {"Pesa 3 t y mide 20 m².", "Pesa tres toneladas y mide veinte metros cuadrados."},
      {"Vino el Sr. García con la Sra. López, etc.",
       "Vino el señor García con la señora López, etcétera."},
      {"La música de los 90s y de los años 80's.",
       "La música de los noventa y de los años ochenta."},
      {"En los '70 hacía +5 grados, y espera 30s.",
       "En los setenta hacía más cinco grados, y espera treinta segundos."},
      {"Añade ¾ de taza.", "Añade tres cuartos de taza."},
      {"Tengo 1 ciudad favorita, 21 canciones y 1 problema.",
       "Tengo una ciudad favorita, veintiuna canciones y un problema."},
      {"La versión 3.5 llegó a 1.500 personas y 21 000 casas; código 007.",
       "La versión tres punto cinco llegó a mil quinientas personas y veintiuna mil casas; código "
       "cero cero siete."},
      {"Costó $3.5 millones, o $3.50 el kilo por 3.5 km.",
       "Costó tres punto cinco millones de dólares, o tres dólares cincuenta centavos el kilo por "
       "tres punto cinco kilómetros."},
  };
  // Whole sentences are compared, so a change to the words around a number fails a row just as a
  // wrong reading does.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "es"), spoken) << written;
}
